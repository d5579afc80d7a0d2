#!/usr/bin/env node
// Independent check of an AI notes sidecar: node check-sidecar.js <sidecar> <image>
// Reads the sidecar as an AI app would and verifies its version, its coordinate space, the
// image's SHA-256 against the image file, and that every note lies inside the image.
'use strict';
const crypto = require('crypto');
const fs = require('fs');

function fail(message) {
  process.stderr.write(`check-sidecar: ${message}\n`);
  process.exit(1);
}

if (process.argv.length !== 4) fail('usage: check-sidecar.js <sidecar> <image>');
const [sidecarPath, imagePath] = process.argv.slice(2);

let sidecar;
try {
  sidecar = JSON.parse(fs.readFileSync(sidecarPath, 'utf8'));
} catch (error) {
  fail(`cannot read the sidecar: ${error.message}`);
}
const image = fs.readFileSync(imagePath);

if (sidecar.version !== 1) fail(`version is ${JSON.stringify(sidecar.version)}, expected 1`);
if (sidecar.coordinates !== 'pixels-top-left') fail(`coordinates is ${JSON.stringify(sidecar.coordinates)}`);
if (!/^[0-9a-f]{64}$/.test(sidecar.imageSHA256)) fail('imageSHA256 is not 64 lower-case hex digits');
const digest = crypto.createHash('sha256').update(image).digest('hex');
if (digest !== sidecar.imageSHA256) fail(`imageSHA256 ${sidecar.imageSHA256} does not match the image (${digest})`);

// The pixel size from the PNG header, when the image is a PNG.
if (image.length > 24 && image.readUInt32BE(0) === 0x89504e47) {
  const width = image.readUInt32BE(16), height = image.readUInt32BE(20);
  if (sidecar.width !== width || sidecar.height !== height)
    fail(`size ${sidecar.width}x${sidecar.height} does not match the image's ${width}x${height}`);
}
if (!Number.isInteger(sidecar.omittedNotes) || sidecar.omittedNotes < 0) fail('omittedNotes is not a count');
if (!Array.isArray(sidecar.notes)) fail('notes is not an array');
sidecar.notes.forEach((note, index) => {
  if (note.id !== `note-${index + 1}`) fail(`note ${index} has id ${JSON.stringify(note.id)}`);
  if (typeof note.text !== 'string') fail(`${note.id} has no text`);
  const r = note.rect;
  if (!(r.x >= 0 && r.y >= 0 && r.x + r.width <= sidecar.width && r.y + r.height <= sidecar.height))
    fail(`${note.id} lies outside the image`);
  for (const t of note.targets) {
    if (!(t.x >= 0 && t.y >= 0 && t.x <= sidecar.width && t.y <= sidecar.height)) fail(`${note.id} has a target outside the image`);
  }
});
process.stdout.write(`sidecar ok: ${sidecar.notes.length} notes, ${sidecar.omittedNotes} omitted\n`);
