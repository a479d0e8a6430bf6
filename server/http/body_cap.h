#pragma once
// A request body read through a byte cap: the streamed body when the route streams
// it, else the buffered one. Past the cap the read fails with kBodyTooLarge.
#include <cstdint>
#include <string_view>

#include "http/context.h"
#include "http/multipart.h"

namespace qirova::http {

inline constexpr std::string_view kBodyTooLarge = "BODY_TOO_LARGE";

// `consumed` counts the bytes read so far; ctx and consumed must outlive the reader.
ReadFn capped_body(Ctx& ctx, uint64_t cap, uint64_t& consumed);

}  // namespace qirova::http
