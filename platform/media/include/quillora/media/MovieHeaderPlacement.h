#pragma once
// Moves the movie header ("moov") of a finished MP4 in front of its media data ("mdat"), so players
// can start and seek before the whole file has arrived. The writer leaves room at the head of the
// file for it: when the header fits there it is written in place and the old copy at the end is cut
// off, without moving a byte of media data. When it does not fit, whole blocks are inserted at the
// head where the file system can (the media data's blocks move, not its bytes), else the file is
// rewritten once into a temporary file beside it that replaces it; both move the chunk offsets.
#include <cstdint>
#include <filesystem>

namespace quillora::media {

enum class HeaderPlacement {
    inPlace,   // the header went into the space kept at the head
    inserted,  // the space was too small: blocks were inserted at the head
    rewritten, // the space was too small: the file was copied behind a new header
};

struct HeaderPlacementResult {
    HeaderPlacement placement = HeaderPlacement::inPlace;
    std::uint64_t headerBytes = 0; // the header as written
    std::uint64_t room = 0;        // bytes before the media data that were there for it
};

// Expects the layout the writer leaves: anything ("free" space, "ftyp") before one "mdat", and the
// "moov" as the last box. Throws MediaError when the file has another layout or cannot be written;
// the file is then left as it was (its header at the end, still playable).
HeaderPlacementResult placeMovieHeaderFirst(const std::filesystem::path& file);

// Room to keep at the head for the header of a movie about `seconds` long with `videoFrameRate`
// pictures a second and the given number of AAC tracks (1024 samples a packet at `audioSampleRate`).
std::size_t movieHeaderSpace(double seconds, int videoFrameRate, int audioTracks, int audioSampleRate);

} // namespace quillora::media
