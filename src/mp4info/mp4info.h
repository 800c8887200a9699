// What the sample descriptions of an MP4 or QuickTime file say about its
// picture and sound streams, read from the file's movie box without running
// any program. Two files whose descriptions are equal can be joined by
// copying their packets: same codec, picture size, display matrix and codec
// configuration (parameter sets) for the picture, same codec, channels and
// sample rate for the sound.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vux::mp4info {

struct Track {
  std::string Handler;  // "vide" or "soun"
  std::string Codec;    // the sample entry's four characters: "avc1", "mp4a", ...
  // Picture tracks.
  uint32_t Width = 0;
  uint32_t Height = 0;
  std::string Matrix;  // the track header's display matrix, 36 bytes
  // The codec's configuration boxes of the sample entry (avcC, hvcC, colr,
  // pasp, ...) byte for byte, bit-rate boxes left out.
  std::string Config;
  // Sound tracks.
  uint32_t Channels = 0;
  uint32_t SampleRate = 0;
  bool operator==(const Track&) const = default;
};

// The picture and sound tracks of a movie box's payload (what follows the
// "moov" header), in file order; other tracks are left out. nullopt when the
// payload does not hold well-formed boxes or a track lacks its description.
std::optional<std::vector<Track>> ParseMovie(std::string_view moov);

// The tracks of the file at path: its top-level boxes are walked to the
// movie box, which is read (at most 64 MiB) and parsed. nullopt for a file
// that is not a regular MP4/QuickTime file, cannot be read, or does not
// parse, a box whose size is too small for its header or runs past the end
// of the file included.
std::optional<std::vector<Track>> ReadTracks(const std::string& path);
// The same walk over a whole file held in memory.
std::optional<std::vector<Track>> ReadTracksFromBytes(std::string_view file);

}  // namespace vux::mp4info
