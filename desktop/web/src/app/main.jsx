// Page entry: one bundle for both windows. "#capture" renders the quick
// capture page, anything else the main screen.
import { createRoot } from 'react-dom/client';
import '../styles/tokens.css';
import '../styles/base.css';
import { queue } from '../lib/api.js';
import { textScale } from '../lib/prefs.js';
import { startWatchdog } from '../lib/watchdog.js';
import { QuickCapture } from '../features/capture/QuickCapture.jsx';
import { MainScreen } from '../features/main/MainScreen.jsx';

document.title = 'Orvane';
document.documentElement.style.setProperty('--fs-user', String(textScale()));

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
