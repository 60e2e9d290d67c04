// The sign-in gate: start-up bootstrap, sign-in by SMS code or by the browser and deep link, the poll, sign-out.

import { bootstrap, hasBridge, keptAccount, onNativeEvent, openBrowser, sendOtp, setUserToken, verifyOtp } from './bridge';
import { serviceOrigin } from './config';
import { dropConnectionForSignOut } from './connection';
import { confirmDialog } from './dialog';
import { enterDashboard, isAnotherAccount } from './dashboard';
import { adoptConnection, liveStatsOrNull } from './restore';
import { byId, setDisplay, setText } from './dom';
import { isSignedIn, obj, str, pad2, type BootstrapResponse, type Json } from './records';
import { removeStoredToken, state, storeToken } from './state';
import { T } from './texts';
import { showView } from './views';

export const POLL_INTERVAL_MS = 2000;

export function showAuthError(text: string): void {
  const box = byId('auth-error-alert');
  if (!box) return;
  box.textContent = text;
  box.style.display = 'block';
}

export function hideAuthError(): void {
  setDisplay('auth-error-alert', 'none');
}

export function applyUiTexts(texts: Json): void {
  const targets: Array<[string, string]> = [
    ['auth_title', 'auth-title'],
    ['auth_subtitle', 'auth-subtitle'],
    ['auth_button_text', 'auth-btn-text'],
  ];
  for (const [key, id] of targets) {
    const value = texts[key];
    if (typeof value === 'string' && value !== '') setText(id, value);
  }
}

/** Takes an answer into the dashboard; another account's answer first ends the tunnel and figures of the
 *  previous one, which are not its own. */
export function enterAccount(answer: BootstrapResponse): void {
  if (isAnotherAccount(answer)) dropConnectionForSignOut();
  enterDashboard(answer);
}

/**
 * A page created again while the application runs (the window back from the tray) shows the account the native
 * side kept and its connection at once, without the service; false when nothing is kept.
 */
export async function showKeptAccount(): Promise<boolean> {
  const kept = await keptAccount(state.authToken);
  if (!kept || !isSignedIn(kept)) return false;
  // Drawn in one go with the connection: one layout before the window comes on screen.
  const stats = await liveStatsOrNull();
  const texts = obj(obj(kept.config)?.ui_texts);
  if (texts) applyUiTexts(texts);
  enterAccount(kept);
  if (stats) adoptConnection(stats);
  return true;
}

export async function boot(): Promise<void> {
  showView('LOADING');
  try {
    const answer = await bootstrap(state.authToken);
    const texts = obj(obj(answer.config)?.ui_texts);
    if (texts) applyUiTexts(texts);
    if (isSignedIn(answer)) {
      enterAccount(answer);
    } else {
      state.authToken = '';
      removeStoredToken();
      showView('AUTH');
    }
  } catch (err) {
    console.error(T.sessionCheckFailed, err);
    showView('AUTH');
  }
}

// --- method bar ------------------------------------------------------------------------------------------------

function selectMethod(method: 'otp' | 'sso'): void {
  byId('auth-tab-otp')?.classList.toggle('selected', method === 'otp');
  byId('auth-tab-sso')?.classList.toggle('selected', method === 'sso');
  setDisplay('auth-panel-otp', method === 'otp' ? 'flex' : 'none');
  setDisplay('auth-panel-sso', method === 'sso' ? 'flex' : 'none');
}

// --- code sign-in ----------------------------------------------------------------------------------------------

function fieldValue(id: string): string {
  return (byId<HTMLInputElement>(id)?.value ?? '').trim();
}

export async function requestCode(): Promise<void> {
  const phone = fieldValue('input-phone');
  if (phone.length < 10) {
    showAuthError(T.phoneInvalid);
    return;
  }
  const button = byId<HTMLButtonElement>('btn-request-otp');
  if (button) {
    button.disabled = true;
    button.textContent = T.sendingSms;
  }
  hideAuthError();
  try {
    const answer = await sendOtp(phone);
    if (answer.success === true) {
      setDisplay('otp-view-step1', 'none');
      setDisplay('otp-view-step2', 'flex');
      startResendCountdown(120);
      byId('input-otp-code')?.focus();
    } else {
      showAuthError(str(answer.error) || T.smsFailed);
    }
  } catch (err) {
    console.error(err);
    showAuthError(T.noConnection);
  } finally {
    if (button) {
      button.disabled = false;
      button.textContent = T.requestOtp;
    }
  }
}

export async function confirmCode(): Promise<void> {
  const phone = fieldValue('input-phone');
  const code = fieldValue('input-otp-code');
  if (code.length < 4) {
    showAuthError(T.codeInvalid);
    return;
  }
  const button = byId<HTMLButtonElement>('btn-confirm-otp');
  if (button) {
    button.disabled = true;
    button.textContent = T.verifying;
  }
  hideAuthError();
  try {
    const answer = await verifyOtp(phone, code);
    const token = str(answer.token);
    if (answer.success === true && token !== '') {
      state.authToken = token;
      storeToken(token);
      enterAccount(await bootstrap(token));
    } else {
      showAuthError(str(answer.error) || T.codeWrong);
    }
  } catch (err) {
    console.error(err);
    showAuthError(T.verifyFailed);
  } finally {
    if (button) {
      button.disabled = false;
      button.textContent = T.confirmOtp;
    }
  }
}

export function backToStep1(): void {
  stopResendCountdown();
  setDisplay('otp-view-step2', 'none');
  setDisplay('otp-view-step1', 'flex');
  hideAuthError();
}

function stopResendCountdown(): void {
  if (state.otpCountdown !== null) {
    window.clearInterval(state.otpCountdown);
    state.otpCountdown = null;
  }
}

function showRemaining(seconds: number): void {
  setText('label-otp-timer', `${T.resendIn}${pad2(Math.floor(seconds / 60))}:${pad2(seconds % 60)}`);
}

export function startResendCountdown(seconds: number): void {
  stopResendCountdown();
  let remaining = seconds;
  showRemaining(remaining);
  state.otpCountdown = window.setInterval(() => {
    remaining -= 1;
    if (remaining <= 0) {
      stopResendCountdown();
      setText('label-otp-timer', T.resendReady);
    } else {
      showRemaining(remaining);
    }
  }, 1000);
}

// --- browser sign-in, deep link, poll ----------------------------------------------------------------------------

export function startBrowserSignIn(): void {
  openBrowser(serviceOrigin + '/login?source=desktop');
}

export async function onDeepLinkAuth(token: unknown, info?: unknown): Promise<void> {
  if (typeof token !== 'string' || token === '') return;
  // A link from any web page must not switch the account signed in unasked: the page's own, or the one the native
  // side keeps (it may not know the page's yet, before the page's first bootstrap).
  const held = state.authToken.trim();
  if (obj(info)?.replaces_account === true || (held !== '' && held !== token.trim())) {
    const replace = await confirmDialog({
      title: T.replaceAccountTitle,
      message: T.replaceAccount,
      tone: 'warning',
      confirmText: T.replaceAccountYes,
    });
    if (!replace) return;
  }
  state.authToken = token;
  storeToken(token);
  if (!hasBridge()) return;
  setUserToken(token);
  try {
    const answer = await bootstrap(token);
    if (isSignedIn(answer)) enterAccount(answer);
  } catch (err) {
    console.error(err);
  }
}

let pollPending = false;

/**
 * One tick of the sign-in poll: asks the native side whether a token reached it (the browser sign-in).
 * It never writes the stored token: the answer carries none, only the user's id.
 */
export async function pollSignIn(): Promise<void> {
  if (!hasBridge() || pollPending) return;
  pollPending = true;
  try {
    const answer = await bootstrap('');
    if (isSignedIn(answer)) enterAccount(answer);
  } catch {
    // The poll is silent; the next tick tries again.
  } finally {
    pollPending = false;
  }
}

export function startSignInPoll(): number {
  return window.setInterval(() => {
    if (state.viewState === 'AUTH') void pollSignIn();
  }, POLL_INTERVAL_MS);
}

// --- sign-out --------------------------------------------------------------------------------------------------

export function signOut(): void {
  dropConnectionForSignOut();
  state.authToken = '';
  state.currentSubscription = null;
  removeStoredToken();
  setUserToken('');
  showView('AUTH');
}

// --- wiring ----------------------------------------------------------------------------------------------------

export function wireAuth(): void {
  byId('auth-tab-otp')?.addEventListener('click', () => selectMethod('otp'));
  byId('auth-tab-sso')?.addEventListener('click', () => selectMethod('sso'));
  byId('btn-request-otp')?.addEventListener('click', () => void requestCode());
  byId('btn-confirm-otp')?.addEventListener('click', () => void confirmCode());
  byId('btn-back-to-step1')?.addEventListener('click', backToStep1);
  byId('btn-start-browser-sso')?.addEventListener('click', startBrowserSignIn);
  // Enter in a field sends it, as its button does (not while that button's call is pending).
  const onEnter = (fieldId: string, buttonId: string, action: () => Promise<void>) =>
    byId(fieldId)?.addEventListener('keydown', (ev) => {
      if (ev.key !== 'Enter' || ev.isComposing) return;
      ev.preventDefault();
      if (byId<HTMLButtonElement>(buttonId)?.disabled) return;
      void action();
    });
  onEnter('input-phone', 'btn-request-otp', requestCode);
  onEnter('input-otp-code', 'btn-confirm-otp', confirmCode);
}

export function wireSignOut(): void {
  byId('btn-logout')?.addEventListener('click', signOut);
}

export function subscribeDeepLink(): void {
  onNativeEvent('deep-link-auth', (token, info) => void onDeepLinkAuth(token, info));
}
