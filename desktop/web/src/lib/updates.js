// The page's side of self-update: the update the last check found (held once
// per page and announced with the page event orvane-update-found), checks on
// demand, and the background checks of the main window.
import { useEffect, useState } from 'react';
import { direct } from './native/api.js';
import { readFlag, writeFlag } from './prefs.js';

export const UPDATE_CHANNEL = 'orvane-update-channel';
export const UPDATE_FOUND = 'orvane-update-found';
export const FIRST_CHECK_MS = 8000;
export const CHECK_EVERY_MS = 4 * 3600 * 1000;
const TEST_KEY = 'orvane.updates.test';

let known = null;

function raise(name) {
  try {
    globalThis.window?.dispatchEvent(new CustomEvent(name));
  } catch {
    // no window: nothing listens
  }
}

// The known update {version, notes}, or null.
export function knownUpdate() {
  return known;
}

export function setKnownUpdate(update) {
  known = update ?? null;
  raise(UPDATE_FOUND);
}

export function testChannel() {
  return readFlag(TEST_KEY);
}

// "Get test versions": stores the flag and asks for a check at once.
export function setTestChannel(on) {
  writeFlag(TEST_KEY, on);
  raise(UPDATE_CHANNEL);
}

// What the check button says for a build that is updated through its
// package (it has no key to check updates with, so it offers none).
export const PACKAGE_BUILD = 'This build installs updates through its package.';

// True for the check's answer of such a build: {package: true}.
export const isPackageBuild = (answer) => answer?.package === true;

// One check on the current channel; its answer (an update or null) becomes
// the known update; a build updated through its package knows none. A
// failure rejects with the error text and leaves the known update as it was.
// Resolves to the answer.
export async function checkForUpdate(check = direct.updateCheck) {
  const answer = await check(testChannel());
  setKnownUpdate(isPackageBuild(answer) ? null : answer);
  return answer ?? null;
}

// Installs the known update on the current channel; on success the app
// restarts, so only a failure ever comes back.
export function installUpdate(install = direct.updateInstall) {
  return install(testChannel());
}

let stopChecks = null;

// The background checks: 8 s after start, then every 4 hours, and at every
// change of the channel. Failures are silent. Runs once per page; returns
// the stop function (the same one to every caller while they run; once
// stopped, it does nothing to checks started again later).
export function startUpdateChecks(check = direct.updateCheck) {
  if (stopChecks) return stopChecks;
  const quiet = () => checkForUpdate(check).catch(() => {});
  const first = setTimeout(quiet, FIRST_CHECK_MS);
  const every = setInterval(quiet, CHECK_EVERY_MS);
  globalThis.window?.addEventListener(UPDATE_CHANNEL, quiet);
  const stop = () => {
    if (stopChecks !== stop) return;
    clearTimeout(first);
    clearInterval(every);
    globalThis.window?.removeEventListener(UPDATE_CHANNEL, quiet);
    stopChecks = null;
  };
  stopChecks = stop;
  return stop;
}

// The known update as React state, following orvane-update-found.
export function useKnownUpdate() {
  const [update, setUpdate] = useState(known);
  useEffect(() => {
    const follow = () => setUpdate(known);
    follow();
    globalThis.window?.addEventListener(UPDATE_FOUND, follow);
    return () => globalThis.window?.removeEventListener(UPDATE_FOUND, follow);
  }, []);
  return update;
}
