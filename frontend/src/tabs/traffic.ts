// Optimiser tab: the network tuning and DNS flush buttons and their feedback box.

import { flushDns, hasBridge, optimizeNetwork } from '../bridge';
import { byId } from '../dom';
import { errorMessage, str, type Json } from '../records';
import { T } from '../texts';

export const FEEDBACK_MS = 4000;

export function showTrafficFeedback(text: string, isError = false): void {
  const box = byId('traffic-feedback');
  if (!box) return;
  box.textContent = text;
  box.style.display = 'block';
  // A failure is red on red, never red text on the success box's green.
  box.classList.toggle('feedback-error', isError);
  // Each message hides itself; a later message does not extend an earlier one's time.
  window.setTimeout(() => {
    box.style.display = 'none';
  }, FEEDBACK_MS);
}

async function runTool(call: () => Promise<Json>, doneText: string, demoText: string): Promise<void> {
  if (!hasBridge()) {
    showTrafficFeedback(demoText);
    return;
  }
  try {
    const answer = await call();
    showTrafficFeedback(str(answer.message) || doneText, answer.success === false);
  } catch (err) {
    showTrafficFeedback(T.errorPrefix + errorMessage(err), true);
  }
}

/** The TCP tuning writes the Windows registry: on any other system the client cannot do it. */
export function tcpTuningAvailable(): boolean {
  return !hasBridge() || /\bWindows\b/.test(navigator.userAgent);
}

function markUnavailable(button: HTMLButtonElement): void {
  button.disabled = true;
  const note = document.createElement('p');
  note.id = 'net-opt-unavailable';
  note.className = 'booster-note';
  note.textContent = T.windowsOnly;
  button.setAttribute('aria-describedby', note.id);
  // Under the card's description, above the button.
  const text = button.previousElementSibling;
  if (text) text.appendChild(note);
  else button.before(note);
}

export function wireTrafficTab(): void {
  const tuning = byId<HTMLButtonElement>('btn-apply-net-opt');
  if (tuning && !tcpTuningAvailable()) markUnavailable(tuning);
  tuning?.addEventListener('click', () => void runTool(optimizeNetwork, T.optimiseDone, T.optimiseDemo));
  byId('btn-flush-dns')?.addEventListener('click', () => void runTool(flushDns, T.dnsDone, T.dnsDemo));
}
