// The stand-in's web pages. Each reports what it saw to POST /_page/report as one JSON object
// with "page" and "event", which the stand-in records like any other request.
#include "fake_service.h"

#include <fmt/core.h>

namespace fake_service {

namespace {

// Shared by the pages: report(page, event, fields) sends one report and never fails. Reports
// travel on separate requests; "seq" gives the order in which the page sent them.
constexpr const char* REPORT_SCRIPT = R"JS(
let reportSeq = 0;
function report(page, event, fields) {
  const body = JSON.stringify(Object.assign({ page, event, seq: ++reportSeq, at: Date.now() }, fields || {}));
  return fetch('/_page/report', {
    method: 'POST', headers: { 'Content-Type': 'application/json' }, body, keepalive: true,
  }).catch(() => {});
}
// Once the page has been drawn.
function afterPaint(fn) {
  requestAnimationFrame(() => requestAnimationFrame(fn));
}
)JS";

std::string page(std::string_view title, std::string_view style, std::string_view body,
                 std::string_view script) {
    return fmt::format("<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
                       "<title>{}</title>\n<style>{}</style>\n</head>\n<body>\n{}\n"
                       "<script>{}{}</script>\n</body>\n</html>\n",
                       title, style, body, REPORT_SCRIPT, script);
}

} // namespace

// One button at a fixed place; a click hands the session to the program's callback port, as
// the service's sign-in does once the user has signed in. Its ready report gives the button's
// place in the page, so a test clicks where it is drawn.
std::string sign_in_page(const std::string& callback_url) {
    return page("Sign in to Mavu", R"CSS(
  html, body { margin: 0; height: 100%; background: #f4f4f5; font: 16px sans-serif; }
  h1 { position: fixed; left: 40px; top: 40px; margin: 0; font-size: 24px; }
  #continue {
    position: fixed; left: 40px; top: 300px; width: 400px; height: 80px;
    border: none; border-radius: 12px; background: #4f46e5; color: #fff; font-size: 18px;
  }
)CSS",
                R"HTML(<h1>Sign in to Mavu</h1>
<button id="continue">Continue as the test user</button>)HTML",
                "const CALLBACK = " + nlohmann::json(callback_url).dump() + ";" + R"JS(
const button = document.getElementById('continue');
button.addEventListener('click', () => {
  report('sign-in', 'continue').finally(() => { location.href = CALLBACK; });
});
window.addEventListener('load', () => afterPaint(() => {
  const r = button.getBoundingClientRect();
  report('sign-in', 'ready', {
    button: { x: r.left, y: r.top, width: r.width, height: r.height },
    viewport: { width: innerWidth, height: innerHeight },
  });
}));
)JS");
}

// Plays the local video of its query, fetches the local cursor track, and reports both and the
// upload result the program hands it.
std::string studio_page() {
    return page("Studio", R"CSS(
  html, body { margin: 0; background: #18181b; color: #e4e4e7; font: 14px sans-serif; }
  video { display: block; width: 960px; height: 600px; background: #000; }
)CSS",
                R"HTML(<h1>Studio</h1>
<video id="video" muted playsinline preload="auto"></video>)HTML",
                R"JS(
const query = new URLSearchParams(location.search);
const contentId = decodeURIComponent(location.pathname.split('/').pop());
const studio = (event, fields) => report('studio', event, Object.assign({ contentId }, fields));

window.__onUploadComplete = (id) => studio('upload-complete', { id });
window.__onUploadError = (id, error) => studio('upload-error', { id, error });

studio('opened', {
  localVideo: query.get('localVideo'),
  localCursor: query.get('localCursor'),
  localWebcam: query.get('localWebcam'),
});

const video = document.getElementById('video');
let videoReported = false;
function reportVideo() {
  if (videoReported || video.readyState < 2) return;
  videoReported = true;
  studio('video', {
    readyState: video.readyState,
    width: video.videoWidth,
    height: video.videoHeight,
    duration: video.duration,
  });
}
video.addEventListener('loadeddata', reportVideo);
video.addEventListener('canplay', reportVideo);
video.addEventListener('error', () => studio('video-error', {
  code: video.error ? video.error.code : null,
  message: video.error ? video.error.message : null,
}));
if (query.get('localVideo')) {
  video.src = query.get('localVideo');
  video.load();
}

if (query.get('localCursor')) {
  fetch(query.get('localCursor'))
    .then((res) => res.arrayBuffer().then((buffer) => {
      const head = Array.from(new Uint8Array(buffer.slice(0, 4)))
        .map((b) => b.toString(16).padStart(2, '0')).join('');
      studio('cursor', { status: res.status, bytes: buffer.byteLength, signature: head });
    }))
    .catch((err) => studio('cursor-error', { message: String(err) }));
}

window.addEventListener('load', () => studio('loaded'));
)JS");
}

std::string dashboard_page() {
    return page("Dashboard", "", "<h1>Dashboard</h1>", R"JS(
window.addEventListener('load', () => report('dashboard', 'opened', { path: location.pathname }));
)JS");
}

} // namespace fake_service
