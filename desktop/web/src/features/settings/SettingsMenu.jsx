// The settings menu opened by the sidebar's gear: version, sync summary and
// data file, text size, where the app opens, updates, the To Do import, the
// Claude connection and the method guide. It lies over a transparent layer
// that closes it when pressed; Escape closes it too.
//
// Props:
//   onClose()      close the menu
//   openImport()   open the Microsoft To Do import dialog
//   openGuide()    open the method guide
//   toast(t)       show the toast {text, say}
//   fail(text)     show the error banner
import { useEffect, useRef, useState } from 'react';
import { api } from '../../lib/native/api.js';
import { readOpenAt, writeOpenAt } from '../../lib/prefs.js';
import { appVersion, errorText } from '../../lib/native/shell.js';
import {
  PACKAGE_BUILD, checkForUpdate, isPackageBuild, setTestChannel, testChannel, useKnownUpdate,
} from '../../lib/updates.js';
import { fileName, syncSummary } from './summary.js';
import { TextSize } from './TextSize.jsx';
import { UpdateBox } from './UpdateBox.jsx';
import './settings.css';

export const SYNC_TITLE =
  'Sync keeps this copy and your other devices the same. The cloud button at the bottom of the sidebar has its settings.';
const CLAUDE_EXAMPLE = 'Restart the Claude app, then ask it things like "What\'s on my Today list?"';

// The Claude connection: register unless already there, then say so.
export async function connectClaude(toast, fail) {
  try {
    const already = await api.claudeConnected();
    if (!already) await api.claudeConnect();
    toast({ text: (already ? 'Already connected. ' : 'Connected. ') + CLAUDE_EXAMPLE, say: true });
  } catch (e) {
    fail(errorText(e));
  }
}

export function SettingsMenu({ onClose, openImport, openGuide, toast, fail }) {
  const [version, setVersion] = useState('');
  const [info, setInfo] = useState(null);
  const [dbPath, setDbPath] = useState(null);
  const [openAt, setOpenAt] = useState(readOpenAt);
  const [test, setTest] = useState(testChannel);
  const [check, setCheck] = useState('Check for updates');
  const update = useKnownUpdate();

  // The caller may hand a new onClose at every render; the menu loads once.
  const close = useRef(onClose);
  close.current = onClose;

  useEffect(() => {
    let live = true;
    appVersion().then((v) => live && setVersion(v), () => {});
    api.syncInfo().then((i) => live && setInfo(i), () => {});
    api.dbPath().then((p) => live && setDbPath(p), () => {});
    // Escape closes this menu alone: caught before every other handler and
    // not passed on, as the other menus do.
    const key = (e) => {
      if (e.key !== 'Escape') return;
      e.preventDefault();
      e.stopImmediatePropagation();
      close.current();
    };
    window.addEventListener('keydown', key, true);
    return () => {
      live = false;
      window.removeEventListener('keydown', key, true);
    };
  }, []);

  const chooseOpenAt = (v) => {
    writeOpenAt(v);
    setOpenAt(v);
  };

  const runCheck = () => {
    setCheck('Checking...');
    checkForUpdate().then(
      (found) => {
        if (isPackageBuild(found)) setCheck(PACKAGE_BUILD);
        else setCheck(found ? 'Check for updates' : 'This is the latest version.');
      },
      (e) => setCheck(`Could not check (offline?): ${errorText(e)}`),
    );
  };

  const toggleTest = (on) => {
    setTest(on);
    setTestChannel(on);
  };

  const then = (fn) => () => {
    onClose();
    fn?.();
  };

  return (
    <>
      <div className="menu-back" onMouseDown={onClose} />
      <div className="settings-menu" role="menu">
        {update && <UpdateBox update={update} />}
        <div className="menu-info">
          <span className="muted">Version</span>
          <span>{version}</span>
        </div>
        <div className="menu-info" title={SYNC_TITLE}>
          <span className="muted">Sync</span>
          <span>{syncSummary(info)}</span>
        </div>
        {typeof dbPath === 'string' && (
          <div className="menu-info">
            <span className="muted">Data</span>
            <span className="menu-path" title={dbPath}>{fileName(dbPath)}</span>
          </div>
        )}
        <div className="menu-sep" />
        <div className="menu-info" title="On this computer only. Also Ctrl+plus and Ctrl+minus.">
          <span className="muted">Text size</span>
          <TextSize />
        </div>
        <div className="menu-info" title="On this computer only">
          <span className="muted">Open the app at</span>
          <span className="seg">
            <button type="button" className={openAt === 'home' ? 'on' : ''}
              onClick={() => chooseOpenAt('home')}>
              Home
            </button>
            <button type="button" className={openAt === 'last' ? 'on' : ''}
              onClick={() => chooseOpenAt('last')}>
              Where I left off
            </button>
          </span>
        </div>
        <div className="menu-sep" />
        {!update && (
          <button type="button" className="menu-item" title="It also looks by itself, at start and every 4 hours"
            disabled={check === 'Checking...'} onClick={runCheck}>
            {check}
          </button>
        )}
        <label className="menu-item menu-check" title="This computer gets each new version first, before everyone else">
          <input type="checkbox" checked={test} onChange={(e) => toggleTest(e.target.checked)} />
          Get test versions
        </label>
        <div className="menu-sep" />
        <button type="button" className="menu-item"
          title="Sign in to Microsoft and copy your To Do lists in. Running it again skips what is already here."
          onClick={then(openImport)}>
          Import from Microsoft To Do...
        </button>
        <button type="button" className="menu-item"
          title="Let the Claude desktop app read and update your tasks when you ask it to"
          onClick={then(() => connectClaude(toast, fail))}>
          Connect to Claude...
        </button>
        <div className="menu-sep" />
        <button type="button" className="menu-item"
          title="The five steps this app is built around. Every list also explains itself: the ? next to its title."
          onClick={then(openGuide)}>
          How KIV works...
        </button>
      </div>
    </>
  );
}
