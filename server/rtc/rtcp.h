#pragma once
// RTCP (RFC 3550, 4585, 5104, draft-holmer transport-cc, REMB): a reader that walks a
// compound packet without allocating, typed decoders for each packet kind, and builders.
#include <cstdint>
#include "rtc/fn_ref.h"
#include <optional>
#include <span>
#include <string_view>

#include "rtc/bytes.h"

namespace rtc::rtcp {

enum Type : uint8_t { kSR = 200, kRR = 201, kSDES = 202, kBYE = 203, kAPP = 204, kRTPFB = 205, kPSFB = 206 };
enum RtpfbFmt : uint8_t { kNack = 1, kTwcc = 15 };
enum PsfbFmt : uint8_t { kPli = 1, kFir = 4, kAfb = 15 };

// One packet of a compound: its header fields and body (after the 4-byte header, padding removed).
struct View {
  uint8_t count = 0;  // RC / SC / FMT
  uint8_t type = 0;
  Bytes body;
  Bytes whole;
};

class Reader {
 public:
  explicit Reader(Bytes compound) : rest_(compound) {}
  // The next packet; nullopt at the end. `error()` tells a malformed packet from the end.
  std::optional<View> next();
  bool error() const { return error_; }

 private:
  Bytes rest_;
  bool error_ = false;
};

// Checks that the whole compound is well-formed and starts with SR or RR is NOT required
// (reduced-size RTCP, RFC 5506, is common with feedback-only packets).
bool valid_compound(Bytes compound);

struct ReportBlock {
  uint32_t ssrc = 0;
  uint8_t fraction_lost = 0;
  int32_t cumulative_lost = 0;
  uint32_t highest_seq = 0;
  uint32_t jitter = 0;
  uint32_t lsr = 0;
  uint32_t dlsr = 0;
};

struct SenderInfo {
  uint32_t ssrc = 0;
  uint64_t ntp = 0;
  uint32_t rtp_ts = 0;
  uint32_t packets = 0;
  uint32_t octets = 0;
};

constexpr size_t kMaxBlocks = 31;
struct Reports {
  uint32_t ssrc = 0;
  std::optional<SenderInfo> sender;  // present for SR
  std::array<ReportBlock, kMaxBlocks> blocks{};
  size_t block_count = 0;
};
std::optional<Reports> parse_report(const View& v);  // SR or RR

// SDES: calls fn(ssrc, item type, text) for every item.
bool parse_sdes(const View& v, FnRef<void(uint32_t, uint8_t, std::string_view)> fn);
// BYE: calls fn(ssrc) for every listed source.
bool parse_bye(const View& v, FnRef<void(uint32_t)> fn);

struct FeedbackHeader {
  uint32_t sender_ssrc = 0;
  uint32_t media_ssrc = 0;
  Bytes fci;
};
std::optional<FeedbackHeader> parse_feedback(const View& v);  // RTPFB / PSFB

// Generic NACK: calls fn(seq) for every reported lost sequence number.
bool parse_nack(const FeedbackHeader& fb, FnRef<void(uint16_t)> fn);
// FIR: calls fn(ssrc, command seq) for every entry.
bool parse_fir(const FeedbackHeader& fb, FnRef<void(uint32_t, uint8_t)> fn);

struct Remb {
  uint64_t bitrate = 0;
  std::array<uint32_t, 16> ssrcs{};
  size_t ssrc_count = 0;
};
std::optional<Remb> parse_remb(const FeedbackHeader& fb);

struct TwccHeader {
  uint16_t base_seq = 0;
  uint16_t status_count = 0;
  int32_t reference_time = 0;  // in 64 ms units
  uint8_t fb_count = 0;
};
// Transport-cc: calls fn(seq, received, delta in 250 us units) for every packet.
std::optional<TwccHeader> parse_twcc(const FeedbackHeader& fb,
                                     FnRef<void(uint16_t, bool, int32_t)> fn);

// ---- builders: each appends one packet to `w` ----
void write_sr(Writer& w, const SenderInfo& si, std::span<const ReportBlock> blocks);
void write_rr(Writer& w, uint32_t ssrc, std::span<const ReportBlock> blocks);
void write_sdes_cname(Writer& w, uint32_t ssrc, std::string_view cname);
void write_bye(Writer& w, std::span<const uint32_t> ssrcs);
void write_pli(Writer& w, uint32_t sender_ssrc, uint32_t media_ssrc);
void write_fir(Writer& w, uint32_t sender_ssrc, uint32_t media_ssrc, uint8_t seq);
void write_nack(Writer& w, uint32_t sender_ssrc, uint32_t media_ssrc, std::span<const uint16_t> lost);
void write_remb(Writer& w, uint32_t sender_ssrc, uint64_t bitrate, std::span<const uint32_t> ssrcs);

// A received packet for transport-cc feedback: its transport-wide sequence number and
// arrival time in microseconds (any fixed origin).
struct TwccArrival {
  uint16_t seq = 0;
  int64_t arrival_us = 0;
};
// Writes feedback for `arrivals` (sorted by sequence, unwrapped order); returns how many
// arrivals it covered (it stops early when a delta does not fit or `max_packets` is reached).
size_t write_twcc(Writer& w, uint32_t sender_ssrc, uint32_t media_ssrc, uint8_t fb_count,
                  std::span<const TwccArrival> arrivals);

}  // namespace rtc::rtcp
