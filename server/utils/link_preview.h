#pragma once
// Link previews of message text: the preview of the first web address as JSON
// text, fetched through the guarded preview client.
#include <string>
#include <string_view>

namespace qirova::utils {

// The preview of the first http(s) address in the text as a JSON object in text
// form; empty text when there is no address, the fetch fails or the page has no
// usable preview. Blocks the caller for the length of the fetch.
// Previews are not fetched yet: every text gets no preview.
std::string GetURLPreviewJSON(std::string_view text);

}  // namespace qirova::utils
