// Page entry: one bundle for both windows. "#capture" renders the quick
// capture page, anything else the main screen.
import { createRoot } from 'react-dom/client';
import '../styles/tokens.css';
import '../styles/base.css';
import '../styles/main.css';
import { keepFieldUndo } from '../lib/fieldUndo.js';
import { queue } from '../lib/native/api.js';
import { textScale } from '../lib/prefs.js';
import { startWatchdog } from '../lib/watchdog.js';
import { QuickCapture } from '../features/capture/QuickCapture.jsx';
import { MainScreen } from './MainScreen.jsx';
import { guardStrayDrops } from './dropGuard.js';

document.title = 'Orvane';
document.documentElement.style.setProperty('--fs-user', String(textScale()));
guardStrayDrops(document);
keepFieldUndo(document);

startWatchdog({
  now: () => performance.now(),
  runningName: queue.runningName,
  noteSlow: queue.noteSlow,
});

const root = createRoot(document.getElementById('root'));
if (window.location.hash === '#capture') {
  document.body.classList.add('capture-body');
  root.render(<QuickCapture />);
} else {
  root.render(<MainScreen />);
}
