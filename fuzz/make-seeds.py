#!/usr/bin/env python3
"""Writes the small seed corpus of each fuzz target (fuzz/corpus/<target>/): a few well-formed
inputs of each shape the decoder reads, so fuzzing starts inside the format. Run again to
regenerate them; the hostile fixtures of testing/fixtures/hostile are added to the image seeds."""
import base64, json, os, shutil, struct, zlib

here = os.path.dirname(os.path.abspath(__file__))
fixtures = os.path.join(here, "..", "testing", "fixtures", "hostile")
UUID = "6F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F9"
UUID2 = "0A1B2C3D-4E5F-4061-8293-A4B5C6D7E8F9"
KEY = base64.b64encode(bytes([4]) + bytes(range(64))).decode()
SIG = base64.b64encode(bytes(range(64))).decode()
HASH = "ab" * 32


def seeds(target, items):
    folder = os.path.join(here, "corpus", target)
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    for i, data in enumerate(items):
        if isinstance(data, (dict, list)):
            data = json.dumps(data, separators=(",", ":"))
        if isinstance(data, str):
            data = data.encode()
        with open(os.path.join(folder, "seed-%02d" % i), "wb") as f:
            f.write(data)


def chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)


def png(width, height, depth=8, colour=6, interlace=0, extra=b""):
    channels = {0: 1, 2: 3, 3: 1, 4: 2, 6: 4}[colour]
    row = (width * channels * depth + 7) // 8
    raw = b"".join(bytes([i % 5]) + bytes((i * 7 + j) % 256 for j in range(row)) for i in range(height))
    ihdr = struct.pack(">IIBBBBB", width, height, depth, colour, 0, 0, interlace)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + extra + chunk(b"IDAT", zlib.compress(raw))
            + chunk(b"IEND", b""))


def fixture(name):
    with open(os.path.join(fixtures, name), "rb") as f:
        return f.read()


pngs = [png(8, 6), png(5, 3, 16, 2), png(7, 7, 2, 3, 0, chunk(b"PLTE", bytes(range(12))) + chunk(b"tRNS", b"\x00\x80")),
        png(9, 9, 8, 4, 1), png(3, 2, 1, 0, 0, chunk(b"tEXt", b"Comment\0hello"))]
hostile = [fixture(n) for n in ("png-width-2147483647.png", "png-width-268435456.png", "jpeg-65500-truncated.jpg")]
seeds("png_decode", pngs + hostile[:2])
seeds("image_thumbnail", [b"\x02\x00" + p for p in pngs] + [b"\x00\x40" + h for h in hostile])

blur = base64.b64encode(png(4, 2)).decode()
record = {"id": UUID, "kind": "pen", "color": [1, 0, 0, 1], "width": 3, "points": [[1, 2], [30, 40]],
          "rect": [[0, 0], [0, 0]], "text": "", "fontSize": 18, "shape": "rounded", "tailTargets": [],
          "tailStyle": "straight", "radius": 4, "number": 1, "bands": [], "darkHighlight": False,
          "canvasSize": [0, 0], "penSpline": True}
blurRecord = dict(record, id=UUID2, kind="blur", points=[], rect=[[2, 2], [10, 5]], bitmap=blur)
note = dict(record, id="11111111-2222-4333-8444-555555555555", kind="callout", text="Note", rect=[[5, 5], [60, 20]],
            tailTargets=[[80, 40]], tailStyle="curved", textAlignment="center", arrowStrokeWidth=2)
arrow = dict(record, id="21111111-2222-4333-8444-555555555555", kind="arrow", points=[[0, 0], [50, 50], [10, 40]],
             sourceNoteID=note["id"], sourceLabelFrame=[[5, 5], [60, 20]])
document = {"schemaVersion": 2, "pixelScale": 2, "imageRect": [[0, 0], [64, 48]], "canvasSize": [64, 48],
            "backgroundColor": [1, 1, 1, 1], "annotations": [record, blurRecord, note, arrow],
            "cropRect": [[1, 1], [30, 20]], "croppedAnnotationIDs": [UUID]}
seeds("document", [document, dict(document, annotations=[], originalImageData=base64.b64encode(pngs[0]).decode()),
                   fixture("document-blur-16384.qldoc")])

seeds("handshake_messages", [
    {"type": "client-hello", "protocolVersion": 6, "pairSessionId": UUID, "qrNonceHash": HASH, "iPadAppDeviceId": "ipad",
     "iPadDisplayName": "iPad", "iPadSigningPublicKey": KEY, "clientNonce": SIG, "supportedFeatures": ["a", "b"]},
    {"type": "server-proof", "pairId": UUID, "macAppDeviceId": "mac", "macDisplayName": "Desk", "macSigningPublicKey": KEY,
     "tlsLeafPublicKey": KEY, "serverNonce": SIG, "transcriptHash": HASH, "signature": SIG},
    {"type": "client-commit", "pairId": UUID, "transcriptHash": HASH, "signature": SIG},
    {"type": "session-hello", "pairId": UUID, "appDeviceId": "d", "nonce": SIG, "activeTranscriptHash": HASH,
     "role": "client", "signature": SIG},
    {"type": "revoke-notice", "pairId": UUID, "timestampMs": 1700000000000, "signature": SIG},
    {"type": "reject-message", "reason": "busy"},
    {"type": "pending-pair-resume", "pairId": UUID, "transcriptHash": HASH},
    HASH,
])
seeds("legacy_messages", [
    {"deviceId": "d", "deviceName": "n", "publicKey": KEY, "nonce": SIG},
    {"challenge": SIG, "timestamp": 1700000000},
    {"status": "ok", "desktopCertFingerprint": HASH},
])
trust = {"pairId": UUID, "iPadAppDeviceId": "ipad", "iPadDisplayName": "iPad", "iPadSigningPublicKey": KEY,
         "serviceName": "Quillora", "createdAtMs": 1, "updatedAtMs": 2, "lastConnectedAtMs": 3, "state": "active",
         "activeTranscriptHash": HASH, "schemaVersion": 6, "migratedFromV5": True}
seeds("trust_records", [
    trust,
    {"pairId": UUID, "macAppDeviceId": "mac", "macDisplayName": "Desk", "macSigningPublicKey": KEY, "serviceName": "Q",
     "createdAtMs": 1, "updatedAtMs": 2, "state": "pending", "pendingTranscriptHash": HASH, "schemaVersion": 6},
    {"trustedIPads": [{"deviceId": "d", "deviceName": "n", "publicKey": KEY, "pairedAtMs": 5, "lastSeenAtMs": 6,
                       "certFingerprint": HASH}]},
    [{"deviceId": "d", "deviceName": "n", "publicKey": KEY, "pairedAtMs": 5}],
])
qr = {"type": "pair", "schemaVersion": 6, "pairSessionId": UUID, "serviceName": "Quillora", "macAppDeviceId": "mac",
      "macDisplayName": "Desk", "macSigningPublicKey": KEY, "macPairingNonce": SIG, "expiresAtMs": 1700000000000,
      "displayCode": "123456"}
payload = base64.urlsafe_b64encode(json.dumps(qr, separators=(",", ":")).encode()).decode().rstrip("=")
seeds("qr_url", ["quillora://pair?p=" + payload, "quillora:///pair/?x=1&p=" + payload[:40], "quillora://pair?p=%41%42"])

header = {"magic": "QLNF", "protocolVersion": 6, "pairId": UUID, "sessionId": UUID2, "frameType": "captureChunk",
          "messageId": UUID, "sequence": 3, "payloadLength": 5, "payloadSHA256": HASH, "frameHMAC": SIG}
frame = json.dumps({"header": header, "payloadBase64": base64.b64encode(b"hello").decode()}, separators=(",", ":"))
seeds("wire_frame", [frame, frame.replace("/", "\\/"), json.dumps({"header": dict(header, frameType="heartbeat"),
                                                                    "payloadBase64": ""})])
seeds("transfer_envelope", [
    {"chunk": {"_0": {"transferId": UUID, "chunkIndex": 0, "chunkSHA256": HASH,
                      "chunkData": base64.b64encode(b"chunk bytes").decode()}}},
    {"metadata": {"_0": {"transferId": UUID, "kind": "capture", "filename": "a.png", "contentType": "image/png",
                         "totalBytes": 10, "chunkSize": 5, "chunkCount": 2, "fileSHA256": HASH, "createdAtMs": 1,
                         "sourceAppDeviceId": "mac"}}},
    {"status": {"_0": {"transferId": UUID, "receivedChunks": [0, 1], "allComplete": False}}},
    {"reject": {"_0": {"transferId": UUID, "reason": "too_large"}}},
    {"revokeNotice": {"_0": {"type": "revoke-notice", "pairId": UUID, "timestampMs": 5, "signature": SIG}}},
])
seeds("message_framer", [b"\x00\x10" + b"\x00\x00\x00\x03abc\x00\x00\x00\x00", b"\xff\xff" + b"\x00\x00\x01\x00" + b"x" * 40])
seeds("reconnect_messages", [
    {"version": 2, "stage": "hello", "pairId": UUID, "deviceID": "d", "transcript": HASH, "clientNonce": SIG,
     "serverNonce": "", "tlsKey": "", "signature": SIG},
])
seeds("base64", ["", "YQ==", "YWI=", "YWJj", "YR==", SIG, "0aFf"])


def data(name):
    with open(os.path.join(here, "..", "RecordingCore", "tests", "data", name), "rb") as f:
        return f.read()


seeds("recording_descriptor", [
    data("golden-manifest.json"),
    {"schema": 1, "id": UUID, "startedAt": "2026-01-02T03:04:05Z", "duration": 30, "title": "Demo",
     "titleSource": "smart", "summary": None, "summarySource": "none",
     "assets": {"video": "recording.mp4", "thumbs": "thumbs", "manifest": "manifest.json"},
     "chapters": [{"t": 0, "title": "Start", "kind": "smart"}, {"t": 12.5, "title": "Pen", "kind": "annotation",
                                                               "annotationID": 3}],
     "timeline": [{"t": 1, "app": "Editor", "title": "notes", "url": None, "focused": "text",
                   "transcript": "hello there", "words": [{"w": "hello", "s": 1.1, "e": 1.4},
                                                          {"w": "there", "s": 1.5, "e": 1.9}]}],
     "annotations": [{"t": 3, "tool": "pen", "colorHex": "#FF0000", "lineWidth": 3,
                      "bbox": {"x": 1, "y": 2, "width": 30, "height": 40}}],
     "pausePeriods": [{"start": 4, "end": 6}], "trim": {"startOffset": 1, "endOffset": 2},
     "zoomEdits": [{"id": UUID2, "startSeconds": 2, "endSeconds": 5, "scale": 2, "centerX": 0.5, "centerY": 0.5}],
     "audioMuted": True, "backdrop": {"kind": "color", "hex": "#112233"}},
] + [fixture(n) for n in ("recording-nesting.recording.json", "recording-numbers.recording.json",
                          "recording-overflow.recording.json", "recording-encoding.recording.json")])
