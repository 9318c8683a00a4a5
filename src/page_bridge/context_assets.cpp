// Serving the embedded pages: the request path lookup and the Brotli decompression.

#include "page_bridge/context.h"
#include "util/text.h"

#include <boost/url/pct_string_view.hpp>
#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace {

constexpr std::string_view TOOLBAR_PAGE = "index.html";

// Percent-decodes a path. A path with a malformed escape ("%zz", a lone "%") is taken as it
// is: it names no page, so the lookup ends at the toolbar page either way.
std::string percent_decode(std::string_view path) {
    auto pct = boost::urls::make_pct_string_view(path);
    if (!pct) return utf8_lossy(path);
    return utf8_lossy(pct->decode());
}

const Asset* find_asset(std::string_view path) {
    std::string key;
    key.reserve(path.size() + 1);
    key.append("/").append(path);
    const auto map = asset_map();
    const auto it = std::ranges::find(map, std::string_view(key), &Asset::key);
    return it == map.end() ? nullptr : &*it;
}

std::string_view content_type_of(std::string_view key) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 3> TYPES{{
        {".html", "text/html"},
        {".js", "text/javascript"},
        {".css", "text/css"},
    }};
    for (const auto& [extension, type] : TYPES)
        if (key.ends_with(extension)) return type;
    return "application/octet-stream";
}

std::optional<std::string> decompress(const Asset& asset) {
    std::string bytes(asset.size, '\0');
    std::size_t size = bytes.size();
    const auto result = BrotliDecoderDecompress(asset.brotli.size(), asset.brotli.data(), &size,
                                                reinterpret_cast<std::uint8_t*>(bytes.data()));
    if (result != BROTLI_DECODER_RESULT_SUCCESS || size != asset.size) return std::nullopt;
    return bytes;
}

} // namespace

// The lookup rule: the query is not part of the path; one trailing "/" goes, then the path is
// percent-decoded; an empty path is the toolbar page, otherwise one leading "/" goes. The path
// is looked up as it is, then with ".html", then with "/index.html", and at last the toolbar
// page is served in its place.
std::optional<ResolvedAsset> resolve_asset(std::string_view path) {
    path = path.substr(0, path.find_first_of("?#"));
    if (path.ends_with('/')) path.remove_suffix(1);
    std::string decoded = percent_decode(path);
    if (decoded.empty())
        decoded = TOOLBAR_PAGE;
    else if (decoded.front() == '/')
        decoded.erase(0, 1);

    const Asset* asset = find_asset(decoded);
    if (!asset) asset = find_asset(decoded + ".html");
    if (!asset) asset = find_asset(decoded + "/index.html");
    if (!asset) asset = find_asset(TOOLBAR_PAGE);
    if (!asset) return std::nullopt;

    auto bytes = decompress(*asset);
    if (!bytes) return std::nullopt;
    return ResolvedAsset{std::move(*bytes), std::string(content_type_of(asset->key))};
}
