// Stand-in for the shell's page bridge, injected before any page script runs.
//
// Installed as window.mavuShell = { invoke, listen } with the same shape as the real bridge.
// Every invoke is recorded in order as {cmd, args} (args absent when none were passed). Answers
// come from a per-test script, keyed by command name:
//   {ok: value}            resolve with value
//   {error: text}          reject with text (the bridge rejects with the command's error string)
//   {hold: true}           stay pending until the test settles it with __bridge.settle()
//   {seq: [answer, ...]}   one answer per call, the last one repeating
// A command without a scripted answer resolves with null, as commands without a result do.
// Tests drive the page through window.__bridge.
(function installMockBridge(script) {
  const answers = Object.assign({}, script.answers);
  const calls = [];
  const held = [];
  const listeners = {};

  function nextAnswer(cmd) {
    const answer = answers[cmd];
    if (answer && Array.isArray(answer.seq)) {
      return answer.seq.length > 1 ? answer.seq.shift() : answer.seq[0];
    }
    return answer;
  }

  function copy(value) {
    return value === undefined ? undefined : JSON.parse(JSON.stringify(value));
  }

  window.mavuShell = {
    invoke(cmd, args) {
      const call = { cmd };
      if (args !== undefined) call.args = structuredClone(args);
      calls.push(call);
      const answer = nextAnswer(cmd);
      if (!answer) return Promise.resolve(null);
      if (answer.hold) return new Promise((resolve, reject) => held.push({ cmd, resolve, reject }));
      if ('error' in answer) return Promise.reject(answer.error);
      return Promise.resolve(copy(answer.ok));
    },
    listen(event, handler) {
      (listeners[event] = listeners[event] || []).push(handler);
      return Promise.resolve(() => {
        listeners[event] = listeners[event].filter((h) => h !== handler);
      });
    },
  };

  window.__bridge = {
    calls,
    answer(cmd, answer) {
      answers[cmd] = answer;
    },
    emit(event, payload) {
      for (const handler of listeners[event] || []) handler({ payload });
    },
    heldCount(cmd) {
      return held.filter((h) => h.cmd === cmd).length;
    },
    // Settles the oldest held call of cmd with an answer of the same form as above.
    settle(cmd, answer) {
      const i = held.findIndex((h) => h.cmd === cmd);
      if (i < 0) throw new Error('no held call of ' + cmd);
      const [call] = held.splice(i, 1);
      if ('error' in answer) call.reject(answer.error);
      else call.resolve(copy(answer.ok));
    },
  };
})(__SCRIPT__);
