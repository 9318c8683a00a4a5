/*
 * Builds the unreachable page by filling a fixed HTML template with fmt::format: the heading, the
 * explanation and the escaped failed address used as the Try Again link. The template's CSS braces
 * are doubled so fmt keeps them literal, leaving exactly three placeholders.
 */
#include "shell/unreachable_page.h"

#include <fmt/core.h>
#include <string>
#include <string_view>

namespace shell {

namespace {

// Escapes the five characters that could end the href attribute or start markup, so an address
// such as a"b<c becomes a&quot;b&lt;c and stays a plain link.
std::string html_escaped(std::string_view text) {
    std::string out;
    for (char c : text) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&#39;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

// No script, no request of its own: the only way out is the link back to the failed address.
constexpr std::string_view PAGE = R"HTML(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta http-equiv="Content-Security-Policy" content="default-src 'none'; style-src 'unsafe-inline'; base-uri 'none'; form-action 'none'">
<meta name="color-scheme" content="light dark">
<title>Mavu can't be reached</title>
<style>
  html, body {{ height: 100%; margin: 0; }}
  body {{
    display: flex; align-items: center; justify-content: center;
    font: 15px/1.5 system-ui, -apple-system, "Segoe UI", Cantarell, sans-serif;
    color: #1f2937; background: #f8fafc;
  }}
  main {{ max-width: 26rem; padding: 2rem; text-align: center; }}
  h1 {{ font-size: 1.35rem; font-weight: 600; margin: 0 0 0.6rem; }}
  p {{ margin: 0 0 1.6rem; color: #4b5563; }}
  a {{
    display: inline-block; padding: 0.55rem 1.4rem; border-radius: 8px;
    background: linear-gradient(135deg, #6366f1, #8b5cf6); color: #fff;
    font-weight: 600; text-decoration: none;
  }}
  a:hover, a:focus-visible {{ filter: brightness(1.1); outline: 2px solid #a5b4fc; outline-offset: 2px; }}
  @media (prefers-color-scheme: dark) {{
    body {{ color: #f3f4f6; background: #111827; }}
    p {{ color: #9ca3af; }}
  }}
</style>
</head>
<body>
<main>
<h1>{}</h1>
<p>{}</p>
<a id="try-again" href="{}">Try Again</a>
</main>
</body>
</html>
)HTML";

} // namespace

// NotSecure selects the secure-connection wording and any other reason the no-connection wording;
// the three arguments fill the heading, paragraph and href placeholders in that order.
std::string unreachable_page(std::string_view failed_uri, Unreachable why) {
    const bool insecure = why == Unreachable::NotSecure;
    return fmt::format(
        PAGE, insecure ? "Can't connect securely to Mavu" : "Can't reach Mavu",
        insecure ? "Mavu Recorder couldn't make a secure connection to the Mavu service. A "
                   "network that intercepts connections can cause this. Check your network, "
                   "then try again."
                 : "Mavu Recorder couldn't connect to the Mavu service. Check your internet "
                   "connection, then try again.",
        html_escaped(failed_uri));
}

} // namespace shell
