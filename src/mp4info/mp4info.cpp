#include "mp4info/mp4info.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace vux::mp4info {
namespace {

constexpr uint64_t kMaxMovieBytes = 64ull << 20;

uint32_t be32(std::string_view s, size_t at) {
  auto b = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(s[at + i])); };
  return (b(0) << 24) | (b(1) << 16) | (b(2) << 8) | b(3);
}

uint16_t be16(std::string_view s, size_t at) {
  return static_cast<uint16_t>((static_cast<unsigned char>(s[at]) << 8) | static_cast<unsigned char>(s[at + 1]));
}

struct Box {
  std::string_view type;
  std::string_view payload;
};

// The boxes of a payload, in order; nullopt when one runs past the end.
std::optional<std::vector<Box>> children(std::string_view data) {
  std::vector<Box> out;
  size_t at = 0;
  while (at < data.size()) {
    if (data.size() - at < 8) return std::nullopt;
    uint64_t size = be32(data, at);
    size_t header = 8;
    if (size == 1) {
      if (data.size() - at < 16) return std::nullopt;
      size = (static_cast<uint64_t>(be32(data, at + 8)) << 32) | be32(data, at + 12);
      header = 16;
    } else if (size == 0) {
      size = data.size() - at;
    }
    if (size < header || size > data.size() - at) return std::nullopt;
    out.push_back({data.substr(at + 4, 4), data.substr(at + header, static_cast<size_t>(size) - header)});
    at += static_cast<size_t>(size);
  }
  return out;
}

const Box* find(const std::vector<Box>& boxes, std::string_view type) {
  for (const Box& b : boxes)
    if (b.type == type) return &b;
  return nullptr;
}

// The children of the box at a path of types below data, or nullopt.
std::optional<std::vector<Box>> descend(std::string_view data, std::initializer_list<std::string_view> path) {
  auto boxes = children(data);
  for (std::string_view type : path) {
    if (!boxes) return std::nullopt;
    const Box* b = find(*boxes, type);
    if (!b) return std::nullopt;
    boxes = children(b->payload);
  }
  return boxes;
}

std::optional<Track> parseTrack(std::string_view trak) {
  auto boxes = children(trak);
  if (!boxes) return std::nullopt;
  auto mdia = descend(trak, {"mdia"});
  if (!mdia) return std::nullopt;
  const Box* hdlr = find(*mdia, "hdlr");
  // Full box: version and flags (4), pre-defined (4), handler type (4).
  if (!hdlr || hdlr->payload.size() < 12) return std::nullopt;
  Track t;
  t.Handler = std::string(hdlr->payload.substr(8, 4));
  if (t.Handler != "vide" && t.Handler != "soun") return t;

  auto stbl = descend(trak, {"mdia", "minf", "stbl"});
  if (!stbl) return std::nullopt;
  const Box* stsd = find(*stbl, "stsd");
  // Full box (4), entry count (4), then the first sample entry.
  if (!stsd || stsd->payload.size() < 16 || be32(stsd->payload, 4) < 1) return std::nullopt;
  auto entries = children(stsd->payload.substr(8));
  if (!entries || entries->empty()) return std::nullopt;
  const Box& entry = entries->front();
  t.Codec = std::string(entry.type);

  if (t.Handler == "vide") {
    // Reserved (6), data reference index (2), pre-defined and reserved (16),
    // width (2), height (2), resolutions, frame count, compressor name and
    // depth: 78 bytes before the entry's own boxes.
    if (entry.payload.size() < 78) return std::nullopt;
    t.Width = be16(entry.payload, 24);
    t.Height = be16(entry.payload, 26);
    auto config = children(entry.payload.substr(78));
    if (!config) return std::nullopt;
    for (const Box& b : *config) {
      if (b.type == "btrt") continue;
      t.Config.append(b.type);
      t.Config.append(b.payload);
    }
    const Box* tkhd = find(*boxes, "tkhd");
    if (!tkhd || tkhd->payload.empty()) return std::nullopt;
    // The matrix follows 40 bytes of times and flags in version 0, 52 in 1.
    const size_t at = tkhd->payload[0] == 1 ? 52 : 40;
    if (tkhd->payload.size() < at + 36) return std::nullopt;
    t.Matrix = std::string(tkhd->payload.substr(at, 36));
  } else {
    // Reserved (6), data reference index (2), version and revision (4),
    // vendor (4), channels (2), sample size (2), compression id and packet
    // size (4), sample rate as 16.16 (4).
    if (entry.payload.size() < 28) return std::nullopt;
    t.Channels = be16(entry.payload, 16);
    t.SampleRate = be32(entry.payload, 24) >> 16;
  }
  return t;
}

}  // namespace

std::optional<std::vector<Track>> ParseMovie(std::string_view moov) {
  auto boxes = children(moov);
  if (!boxes) return std::nullopt;
  std::vector<Track> tracks;
  for (const Box& b : *boxes) {
    if (b.type != "trak") continue;
    auto t = parseTrack(b.payload);
    if (!t) return std::nullopt;
    if (t->Handler == "vide" || t->Handler == "soun") tracks.push_back(std::move(*t));
  }
  return tracks;
}

namespace {

// The top-level boxes of a file of fileSize bytes walked to its movie box.
// A box is refused when its size is smaller than its header or runs past
// the end of the file, so every step moves forward and stays inside it.
// readAt(offset, n, buffer) reads exactly n bytes or fails.
template <typename ReadAt>
std::optional<std::vector<Track>> walkToMovie(uint64_t fileSize, const ReadAt& readAt) {
  uint64_t off = 0;
  std::string head;
  for (bool first = true;; first = false) {
    if (fileSize - off < 8 || !readAt(off, 8, head)) return std::nullopt;
    const std::string_view type = std::string_view(head).substr(4, 4);
    // An MP4 begins with its file type box; an old QuickTime file may begin
    // with the movie, its data or free space.
    if (first && type != "ftyp" && type != "moov" && type != "mdat" && type != "wide" && type != "free" &&
        type != "skip")
      return std::nullopt;
    uint64_t size = be32(head, 0);
    uint64_t headerLen = 8;
    if (size == 1) {
      std::string large;
      if (fileSize - off < 16 || !readAt(off + 8, 8, large)) return std::nullopt;
      size = (static_cast<uint64_t>(be32(large, 0)) << 32) | be32(large, 4);
      headerLen = 16;
    } else if (size == 0) {
      size = fileSize - off;  // the rest of the file
    }
    if (size < headerLen || size > fileSize - off) return std::nullopt;
    if (type == "moov") {
      const uint64_t len = size - headerLen;
      if (len > kMaxMovieBytes) return std::nullopt;
      std::string moov;
      if (!readAt(off + headerLen, static_cast<size_t>(len), moov)) return std::nullopt;
      return ParseMovie(moov);
    }
    off += size;
  }
}

}  // namespace

std::optional<std::vector<Track>> ReadTracksFromBytes(std::string_view file) {
  return walkToMovie(file.size(), [&](uint64_t off, size_t n, std::string& buf) {
    if (off > file.size() || file.size() - off < n) return false;
    buf.assign(file.substr(static_cast<size_t>(off), n));
    return true;
  });
}

std::optional<std::vector<Track>> ReadTracks(const std::string& path) {
  // Without blocking on a FIFO: only a regular file is read.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0) return std::nullopt;
  return walkToMovie(static_cast<uint64_t>(st.st_size), [&](uint64_t off, size_t n, std::string& buf) {
    buf.resize(n);
    size_t got = 0;
    while (got < n) {
      ssize_t r = ::pread(fd, buf.data() + got, n - got, static_cast<off_t>(off + got));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return false;
      got += static_cast<size_t>(r);
    }
    return true;
  });
}

}  // namespace vux::mp4info
