// The user's settings (kept in local storage) and the settings dropdown.

// Extra panel height while the settings dropdown is open, whatever it holds:
// user row, divider, three rows, the countdown row, two section labels, three dividers, margins.
const SETTINGS_DROPDOWN_H = 48 + 9 + 3 * 40 + 44 + 2 * 24 + 3 * 9 + 16;

function readSetting(key) {
  try {
    return localStorage.getItem(key);
  } catch (_) {
    return null;
  }
}

function storeSetting(key, value) {
  try {
    localStorage.setItem(key, String(value));
  } catch (_) {
    // storage unavailable: the value holds for this run only
  }
}

let hideInScreenshares = readSetting('hideInScreenshares') !== 'false';
let countdownSecs = parseInt(readSetting('countdownSecs') ?? '0', 10); // NaN counts as no countdown
let hideDesktopContent = readSetting('hideDesktopContent') === 'true';
let hideAppDockIcon = readSetting('hideAppDockIcon') === 'true';

const COUNTDOWN_CHOICES = [[0, 'None'], [3, '3 seconds'], [5, '5 seconds'], [10, '10 seconds']];

function toggleSettingsDropdown(e) {
  e.stopPropagation();
  micDropdownOpen = false;
  displayDropdownOpen = false;
  cameraDropdownOpen = false;
  settingsDropdownOpen = !settingsDropdownOpen;
  if (!settingsDropdownOpen) autoResizePanel();
  render();
}

async function toggleHideInScreenshares() {
  hideInScreenshares = !hideInScreenshares;
  storeSetting('hideInScreenshares', hideInScreenshares);
  try {
    await invoke('set_toolbar_sharing', { visible: !hideInScreenshares });
  } catch (err) {
    console.error('set_toolbar_sharing failed:', err);
  }
  render();
}

function setCountdown(secs) {
  countdownSecs = secs;
  storeSetting('countdownSecs', secs);
  render();
}

function toggleHideDesktopContent() {
  hideDesktopContent = !hideDesktopContent;
  storeSetting('hideDesktopContent', hideDesktopContent);
  render();
}

function toggleHideAppDockIcon() {
  hideAppDockIcon = !hideAppDockIcon;
  storeSetting('hideAppDockIcon', hideAppDockIcon);
  render();
}

// A handler for a control inside the dropdown: the click stays there, so the dropdown stays open.
function keepOpen(fn) {
  return (e) => {
    e.stopPropagation();
    fn(e);
  };
}

function switchRow(label, on, onToggle) {
  return h('div', { class: 'settings-row' },
    h('span', { class: 'settings-label' }, label),
    h('button', {
      class: 'switch' + (on ? ' on' : ''),
      role: 'switch',
      'aria-checked': String(on),
      'aria-label': label,
      onclick: keepOpen(onToggle),
    }, h('span', { class: 'knob' })));
}

function userSection() {
  if (!isAuthenticated) {
    return h('button', { class: 'btn-signin btn-signin-wide', onclick: keepOpen(handleSignIn) }, 'Sign In');
  }
  const initial = userName ? Array.from(userName)[0].toUpperCase() : '?';
  return h('div', { class: 'user-row' },
    h('span', { class: 'avatar' }, initial),
    h('span', { class: 'user-name', title: userName || '' }, userName || 'Signed in'),
    h('button', { class: 'btn-signout', onclick: keepOpen(handleSignOut) }, 'Sign out'));
}

function countdownChoice() {
  return h('select', {
    class: 'choice',
    'aria-label': 'Countdown',
    onclick: (e) => e.stopPropagation(),
    onchange: (e) => setCountdown(parseInt(e.target.value, 10)),
  }, ...COUNTDOWN_CHOICES.map(([value, text]) =>
    h('option', { value: String(value), selected: value === countdownSecs }, text)));
}

function renderSettingsDropdown() {
  return h('div', { class: 'dropdown settings-dropdown' },
    userSection(),
    h('div', { class: 'settings-divider' }),
    h('div', { class: 'section-label' }, 'Before recording'),
    h('div', { class: 'settings-row' },
      h('span', { class: 'settings-label' }, 'Countdown'),
      h('span', { class: 'choice-wrap' }, countdownChoice())),
    h('div', { class: 'settings-divider' }),
    h('div', { class: 'section-label' }, 'While recording'),
    switchRow('Hide desktop icons', hideDesktopContent, toggleHideDesktopContent),
    switchRow('Hide app in Dock', hideAppDockIcon, toggleHideAppDockIcon),
    h('div', { class: 'settings-divider' }),
    h('div', { class: 'section-label' }, 'Toolbar'),
    switchRow('Hide in screenshares', hideInScreenshares, toggleHideInScreenshares));
}
