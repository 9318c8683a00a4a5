// Drawing: the whole content of #app is rebuilt from the state on every change.

// Builds an element. Strings and numbers among the children become text nodes, so names and
// messages from outside never turn into markup. Attributes named on* become listeners; `true`
// sets a boolean attribute, `false`, null and undefined leave it out.
function h(tag, attrs, ...children) {
  const el = document.createElement(tag);
  for (const [key, value] of Object.entries(attrs || {})) {
    if (key.startsWith('on')) {
      el.addEventListener(key.slice(2), value);
    } else if (key === 'style') {
      Object.assign(el.style, value);
    } else if (value === true) {
      el.setAttribute(key, '');
    } else if (value !== false && value !== null && value !== undefined) {
      el.setAttribute(key, String(value));
    }
  }
  for (const child of children) {
    if (child === null || child === undefined || child === false) continue;
    el.append(child instanceof Node ? child : String(child));
  }
  return el;
}

// The web view shows a title as a native tooltip whose text it reads again only when the pointer
// moves. A press usually redraws the pressed control for its new state (Pause becomes Resume,
// the recording bar gives way to "Discarding..."), and a tooltip taken from it at a small move
// during or right after the click would stay up with words that no longer hold. So a pressed
// control has no title until the pointer leaves it; the control drawn in its place has its own.
document.addEventListener('pointerdown', (e) => {
  const control = e.target instanceof Element ? e.target.closest('[title]') : null;
  if (!control) return;
  const title = control.getAttribute('title');
  control.removeAttribute('title');
  control.addEventListener('pointerleave', () => {
    if (!control.hasAttribute('title')) control.setAttribute('title', title);
  }, { once: true });
}, true);

function divider() {
  return h('div', { class: 'divider' });
}

// A glyph above a one-line label.
function stackedButton(cls, glyphName, label, attrs) {
  return h('button', { class: cls, ...attrs },
    icon(glyphName),
    h('span', { class: 'btn-label' }, label));
}

function sourceButton(type, glyphName, label) {
  return stackedButton('btn-source' + (sourceType === type ? ' selected' : '') + lockedClass(), glyphName, label, {
    disabled: !isAuthenticated,
    onclick: () => setSource(type),
  });
}

// Controls that need a session are disabled and dimmed while nobody is signed in.
function lockedClass() {
  return isAuthenticated ? '' : ' locked';
}

function renderIdle() {
  const displayLabel = sourceType === 'screen' && selectedDisplayName ? selectedDisplayName : 'Display';
  const windowLabel = sourceType === 'window' && selectedWindowName ? selectedWindowName : 'Window';

  const micGroup = h('div', { class: 'mic-group' + lockedClass() },
    stackedButton('btn-device' + (micEnabled ? ' on' : ''), micEnabled ? 'mic' : 'micOff',
      micEnabled ? (selectedMicName || 'Mic') : 'Off',
      { disabled: !isAuthenticated, onclick: (e) => toggleMicDropdown(e) }),
    h('div', { class: 'level-track' },
      h('div', { id: 'micLevelFill', class: 'level-fill', style: { width: micLevel * 100 + '%' } })));

  const systemAudio = stackedButton('btn-device' + (systemAudioEnabled ? ' on' : '') + lockedClass(),
    systemAudioEnabled ? 'speaker' : 'speakerOff', 'System', {
      title: 'System audio capture',
      disabled: !isAuthenticated,
      onclick: () => toggleSystemAudio(),
    });

  const cameraGroup = h('div', { class: 'camera-group' + lockedClass() },
    stackedButton('btn-device' + (webcamEnabled ? ' on' : ''), webcamEnabled ? 'webcam' : 'webcamOff',
      webcamEnabled ? (selectedCameraName || 'Cam') : 'Off',
      { disabled: !isAuthenticated, onclick: (e) => toggleCameraDropdown(e) }),
    webcamEnabled && h('span', { class: 'cam-dot' + (cameraAccessGranted ? ' granted' : ' denied') }));

  const upload = stackedButton('btn-upload' + lockedClass(), 'upload', 'Upload', {
    title: 'Upload a video file',
    disabled: !isAuthenticated,
    onclick: isAuthenticated ? () => handleUpload() : null,
  });
  const primary = isAuthenticated
    ? h('button', { class: 'btn-record', disabled: !sourceType, onclick: () => handleRecord() }, 'Record')
    : h('button', { class: 'btn-signin', onclick: () => handleSignIn() }, 'Sign In');

  const bar = h('div', { class: 'toolbar' },
    h('button', { class: 'btn-quit', title: 'Quit Mavu', onclick: () => handleQuit() }, icon('close')),
    sourceButton('screen', 'display', displayLabel),
    sourceButton('window', 'window', windowLabel),
    sourceButton('area', 'area', 'Area'),
    divider(),
    micGroup,
    systemAudio,
    cameraGroup,
    divider(),
    upload,
    primary,
    divider(),
    h('div', { class: 'settings-group' },
      h('button', {
        class: 'btn-settings' + (settingsDropdownOpen ? ' open' : ''),
        title: 'Settings',
        onclick: (e) => toggleSettingsDropdown(e),
      }, icon('gear'))));

  return [
    bar,
    micDropdownOpen && renderMicDropdown(),
    displayDropdownOpen && renderDisplayDropdown(),
    cameraDropdownOpen && renderCameraDropdown(),
    settingsDropdownOpen && renderSettingsDropdown(),
  ];
}

function renderRecording() {
  const paused = state === 'paused';
  const warned = recordingWarnings.length > 0;
  return [h('div', { class: 'toolbar-compact recording-bar' },
    h('span', { class: 'rec-dot' + (paused ? ' paused' : '') }),
    h('span', { id: 'timer', class: 'timer' }, '00:00'),
    warned && h('button', {
      class: 'btn-warning',
      title: recordingWarnings.join('\n'),
      onclick: () => toggleWarnings(),
    }, '!'),
    divider(),
    h('button', {
      class: 'btn-compact btn-pause',
      title: paused ? 'Resume' : 'Pause',
      onclick: () => handlePauseResume(),
    }, icon(paused ? 'play' : 'pause')),
    h('button', { class: 'btn-compact btn-stop', title: 'Save & preview', onclick: () => handleStop() },
      h('span', { class: 'stop-mark' })),
    divider(),
    h('button', { class: 'btn-compact btn-discard', title: 'Discard recording', onclick: () => handleDiscard() },
      icon('close'))),
  warned && warningsOpen && h('div', { class: 'bar-notice warning-notice', onclick: () => toggleWarnings() },
    ...recordingWarnings.map((w) => h('div', { class: 'notice-line' }, w)))];
}

// The bar's message: its line, cut with an ellipsis when long; a click opens the whole text
// under the bar.
function messageLine(cls, text) {
  const whole = barDetail || text;
  return h('span', {
    class: cls + (whole ? ' has-detail' : ''),
    title: whole,
    onclick: whole ? () => toggleDetail() : null,
  }, text);
}

function detailBox() {
  return detailOpen && barDetail && h('div', { class: 'bar-notice detail-notice', onclick: () => toggleDetail() }, barDetail);
}

function toggleDetail() {
  detailOpen = !detailOpen;
  render();
}

function closeButton() {
  return h('button', { class: 'btn-compact btn-close', title: 'Close', onclick: () => handleCloseBar() }, icon('close'));
}

function renderUploading() {
  const width = uploadError ? 100 : Math.max(4, uploadPercent);
  const active = !uploadError && uploadPercent > 0 && uploadPercent < 100;
  return [h('div', { class: 'toolbar-compact upload-bar' + (uploadError ? ' error' : '') },
    h('div', { class: 'upload-info' },
      h('div', { class: 'upload-line' },
        barShowsError ? messageLine('upload-stage', uploadStage) : h('span', { class: 'upload-stage', title: uploadStage }, uploadStage),
        !uploadError && uploadPercent > 0 && h('span', { class: 'upload-percent' }, uploadPercent + '%'),
        uploadError && h('button', { class: 'btn-discard-small', onclick: () => handleDiscardAfterStop() }, 'Discard')),
      h('div', { class: 'upload-track' },
        h('div', { class: 'upload-fill' + (active ? ' active' : ''), style: { width: width + '%' } }))),
    closeButton()),
  detailBox()];
}

function renderNeedsAuth() {
  return [h('div', { class: 'toolbar-compact auth-bar' },
    h('span', { class: 'auth-text' }, 'Sign in to continue'),
    h('span', { class: 'spacer' }),
    h('button', { class: 'btn-signin btn-signin-small', onclick: () => handleSignIn() }, 'Sign In'),
    h('button', { class: 'btn-text', onclick: () => handleDiscardAfterStop() }, 'Discard'),
    closeButton())];
}

// A recording that ended by itself: why, then Publish and Discard for what was kept.
function renderEnded() {
  return [h('div', { class: 'toolbar-compact ended-bar' },
    h('div', { class: 'upload-info' },
      messageLine('ended-reason', endedReason),
      endedRecording && h('div', { class: 'ended-actions' },
        h('button', { class: 'btn-publish-small', onclick: () => handlePublishEnded() }, 'Publish'),
        h('button', { class: 'btn-discard-small', onclick: () => handleDiscardAfterStop() }, 'Discard'))),
    closeButton()),
  detailBox()];
}

const VIEWS = {
  idle: renderIdle,
  recording: renderRecording,
  paused: renderRecording,
  uploading: renderUploading,
  'needs-auth': renderNeedsAuth,
  ended: renderEnded,
};

function render() {
  const app = document.getElementById('app');
  const view = VIEWS[state] || renderIdle;
  app.replaceChildren(...view().filter(Boolean));
  if (state === 'recording' || state === 'paused') updateTimer();
  setupDrag();
  if (state === 'idle') {
    panelGrown = false;
    sizePanelToContent();
  } else {
    fitPanelToNotice();
  }
}

// A notice or a message under a compact bar grows the panel to hold it, and the panel shrinks
// back to the bar when it closes; without either, a compact bar keeps the panel as it is.
function fitPanelToNotice() {
  const notice = !!document.querySelector('.bar-notice');
  if (!notice && !panelGrown) return;
  panelGrown = notice;
  requestAnimationFrame(() => {
    const height = Math.ceil(document.getElementById('app').getBoundingClientRect().height);
    invoke('resize_panel', { width: window.innerWidth, height: Math.max(PANEL_COMPACT_H, height) }).catch(() => {});
  });
}

// Panel height follows the open dropdown: the settings dropdown wins, then the first open list.
function sizePanelToContent() {
  if (settingsDropdownOpen) {
    autoResizePanel(SETTINGS_DROPDOWN_H);
  } else if (micDropdownOpen) {
    autoResizePanel(dropdownListHeight(audioDevices.length));
  } else if (displayDropdownOpen) {
    autoResizePanel(dropdownListHeight(displays.length));
  } else if (cameraDropdownOpen) {
    autoResizePanel(dropdownListHeight(cameras.length));
  } else {
    autoResizePanel();
  }
}

function pad2(n) {
  return String(n).padStart(2, '0');
}

function updateTimer() {
  const el = document.getElementById('timer');
  if (!el || recordingStartTime === null) return;
  const elapsed = Math.floor((Date.now() - recordingStartTime) / 1000);
  el.textContent = pad2(Math.floor(elapsed / 60)) + ':' + pad2(elapsed % 60);
}
