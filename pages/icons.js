// Glyphs of the toolbar: inline 24x24 vector markup drawn in the current text colour.
// Only these constant strings are ever parsed as markup; everything else is inserted as text.

const OUTLINE = 'fill="none" stroke="currentColor" stroke-width="1.8" stroke-linecap="round" stroke-linejoin="round"';

function glyph(body, attrs = OUTLINE) {
  return '<svg viewBox="0 0 24 24" width="24" height="24" ' + attrs + ' aria-hidden="true">' + body + '</svg>';
}

const icons = {
  close: glyph('<path d="M6 6l12 12M18 6L6 18"/>',
    'fill="none" stroke="currentColor" stroke-width="2" stroke-linecap="round" stroke-linejoin="round"'),
  display: glyph('<rect x="3" y="4" width="18" height="12" rx="2"/><path d="M8 20h8M12 16v4"/>'),
  window: glyph('<rect x="3" y="4" width="18" height="16" rx="2"/><path d="M3 9h18"/>' +
    '<circle cx="6" cy="6.5" r="0.6"/><circle cx="8.5" cy="6.5" r="0.6"/><circle cx="11" cy="6.5" r="0.6"/>'),
  area: glyph('<path d="M4 9V5a1 1 0 0 1 1-1h4M15 4h4a1 1 0 0 1 1 1v4M20 15v4a1 1 0 0 1-1 1h-4M9 20H5a1 1 0 0 1-1-1v-4"/>'),
  mic: glyph('<rect x="9" y="3" width="6" height="11" rx="3"/><path d="M5 11a7 7 0 0 0 14 0M12 18v3M9 21h6"/>'),
  micOff: glyph('<path d="M15 10V6a3 3 0 0 0-5.7-1.3M9 9v2a3 3 0 0 0 4.9 2.3"/>' +
    '<path d="M5 11a7 7 0 0 0 11.5 5.4M19 11a7 7 0 0 1-.6 2.8M12 18v3M9 21h6M3 3l18 18"/>'),
  speaker: glyph('<path d="M11 5L6 9H3v6h3l5 4z"/><path d="M15.5 9.5a4 4 0 0 1 0 5M18.5 6.5a8 8 0 0 1 0 11"/>'),
  speakerOff: glyph('<path d="M11 5L6 9H3v6h3l5 4z"/><path d="M16 9.5l5 5M21 9.5l-5 5"/>'),
  gear: glyph('<circle cx="12" cy="12" r="3"/><path d="M19.4 15a1.7 1.7 0 0 0 .3 1.8l.1.1a2 2 0 1 1-2.8 2.8l-.1-.1' +
    'a1.7 1.7 0 0 0-1.8-.3 1.7 1.7 0 0 0-1 1.5V21a2 2 0 1 1-4 0v-.1a1.7 1.7 0 0 0-1.1-1.5 1.7 1.7 0 0 0-1.8.3l-.1.1' +
    'a2 2 0 1 1-2.8-2.8l.1-.1a1.7 1.7 0 0 0 .3-1.8 1.7 1.7 0 0 0-1.5-1H3a2 2 0 1 1 0-4h.1a1.7 1.7 0 0 0 1.5-1.1' +
    ' 1.7 1.7 0 0 0-.3-1.8l-.1-.1a2 2 0 1 1 2.8-2.8l.1.1a1.7 1.7 0 0 0 1.8.3H9a1.7 1.7 0 0 0 1-1.5V3a2 2 0 1 1 4 0' +
    'v.1a1.7 1.7 0 0 0 1 1.5 1.7 1.7 0 0 0 1.8-.3l.1-.1a2 2 0 1 1 2.8 2.8l-.1.1a1.7 1.7 0 0 0-.3 1.8V9' +
    'a1.7 1.7 0 0 0 1.5 1H21a2 2 0 1 1 0 4h-.1a1.7 1.7 0 0 0-1.5 1z"/>'),
  pause: glyph('<rect x="6" y="4" width="4" height="16" rx="1.5"/><rect x="14" y="4" width="4" height="16" rx="1.5"/>',
    'fill="currentColor" stroke="none"'),
  play: glyph('<path d="M7 4.5v15a1 1 0 0 0 1.5.9l12-7.5a1 1 0 0 0 0-1.8l-12-7.5A1 1 0 0 0 7 4.5z"/>',
    'fill="currentColor" stroke="none"'),
  upload: glyph('<path d="M4 15v3a2 2 0 0 0 2 2h12a2 2 0 0 0 2-2v-3M12 15V4M7.5 8.5L12 4l4.5 4.5"/>'),
  webcam: glyph('<rect x="2" y="6" width="14" height="12" rx="2"/><path d="M16 10.5l5-3v9l-5-3z"/>'),
  webcamOff: glyph('<path d="M10 6h4a2 2 0 0 1 2 2v3.5l5-3v9l-2.5-1.5M16 16v0a2 2 0 0 1-2 2H4a2 2 0 0 1-2-2V8' +
    'a2 2 0 0 1 2-2h1M3 3l18 18"/>'),
};

// A fresh element for one glyph, sized by the style sheet of the control that holds it.
function icon(name) {
  const tpl = document.createElement('template');
  tpl.innerHTML = icons[name];
  return tpl.content.firstElementChild;
}
