/*
 * Inflates gzip data piece by piece through zlib, and compresses a buffer into one gzip member.
 * The zlib stream and the position within a member live in State, so a member may be split across
 * several feed calls, while produced_ counts output over all of them against the limit. After the
 * last feed, finish tells a complete stream from a cut one; gunzip runs both steps for a single
 * buffer.
 */
#include "base/gzip.h"

#include <zlib.h>

#include <cstring>

namespace qrl {

struct GzipInflater::State {
  z_stream z{};
  bool initialised = false;
  bool inMember = false;  // inside a member that has not ended yet
  bool sawAnyInput = false;
  bool headerDone = false;
  gz_header header{};
};

GzipInflater::GzipInflater(std::size_t limit) : state_(std::make_unique<State>()), limit_(limit) {
  // Adding 16 to the window bits selects the gzip wrapper. A constructor has no Status to return,
  // so a failure is kept in the flag for feed to report.
  state_->initialised = inflateInit2(&state_->z, 16 + MAX_WBITS) == Z_OK;
}

GzipInflater::~GzipInflater() {
  if (state_->initialised) inflateEnd(&state_->z);
}

bool hasGzipMagic(std::string_view data) {
  return data.size() >= 2 && static_cast<unsigned char>(data[0]) == 0x1F &&
         static_cast<unsigned char>(data[1]) == 0x8B;
}

Status GzipInflater::feed(std::string_view input, std::string& out) {
  State& s = *state_;
  if (!s.initialised) return Error("gzip: cannot initialise the inflater");
  if (limitReached_) return {};
  while (!input.empty()) {
    if (!s.inMember) {
      // A new member must start with the gzip magic; anything else after a member is not gzip.
      if (input.size() >= 1 && static_cast<unsigned char>(input[0]) != 0x1F)
        return Error("gzip: invalid header");
      // The first member uses the stream as the constructor left it. A reset for a later one also
      // drops the header registration, so inflateGetHeader has to follow it.
      if (s.sawAnyInput && inflateReset(&s.z) != Z_OK) return Error("gzip: invalid header");
      s.header = gz_header{};
      inflateGetHeader(&s.z, &s.header);
      s.inMember = true;
      s.headerDone = false;
    }
    s.sawAnyInput = true;
    s.z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
    s.z.avail_in = static_cast<uInt>(std::min<std::size_t>(input.size(), 1u << 30));
    const std::size_t offered = s.z.avail_in;
    int rc = Z_OK;
    while (true) {
      unsigned char buf[65536];
      s.z.next_out = buf;
      s.z.avail_out = sizeof buf;
      rc = inflate(&s.z, Z_NO_FLUSH);
      if (s.header.done) s.headerDone = true;
      const std::size_t got = sizeof buf - s.z.avail_out;
      if (got > 0) {
        // Cannot wrap, because produced_ grows by at most room. With a limit of 100 and 65536
        // bytes in buf, take is 100 and the flag is set; output ending exactly at the limit leaves
        // it unset.
        const std::size_t room = limit_ - produced_;
        const std::size_t take = got < room ? got : room;
        out.append(reinterpret_cast<const char*>(buf), take);
        produced_ += take;
        if (take < got) {
          limitReached_ = true;
          return {};
        }
      }
      if (rc == Z_STREAM_END) break;
      // Each round offers an empty buf, so Z_BUF_ERROR means that zlib needs more input. After a
      // full buf the loop goes round again, as output may still be pending.
      if (rc == Z_BUF_ERROR || (rc == Z_OK && s.z.avail_in == 0 && s.z.avail_out != 0)) break;
      if (rc != Z_OK) {
        if (!s.headerDone) return Error("gzip: invalid header");
        const char* msg = s.z.msg != nullptr ? s.z.msg : "";
        if (std::strstr(msg, "check") != nullptr) return Error("gzip: invalid checksum");
        return Error("flate: corrupt input");
      }
    }
    const std::size_t consumed = offered - s.z.avail_in;
    input.remove_prefix(consumed);
    if (rc == Z_STREAM_END) {
      // The bytes left in input, if there are any, are then read as the start of another member.
      s.inMember = false;
    } else if (consumed == 0) {
      break;
    }
  }
  return {};
}

Status GzipInflater::finish() const {
  // A stream without a single byte counts as cut off too, so gunzip fails on empty data.
  if (!state_->sawAnyInput) return Error("unexpected EOF");
  if (state_->inMember && !limitReached_) return Error("unexpected EOF");
  return {};
}

Expected<std::string> gunzip(std::string_view data, std::size_t limit, bool* limitReached) {
  GzipInflater inflater(limit);
  std::string out;
  if (Status s = inflater.feed(data, out); !s) return s.error();
  if (limitReached != nullptr) *limitReached = inflater.limitReached();
  if (!inflater.limitReached()) {
    if (Status s = inflater.finish(); !s) return s.error();
  }
  return out;
}

std::string gzipCompress(std::string_view data) {
  z_stream z{};
  deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out;
  // Asked after deflateInit2, the bound includes the gzip wrapper, which lets one Z_FINISH call
  // write everything; total_out then gives the real size.
  out.resize(deflateBound(&z, static_cast<uLong>(data.size())) + 32);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

}  // namespace qrl
