import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { T } from '../src/texts';
import {
  $,
  activeView,
  click,
  deferred,
  flush,
  installBridge,
  loadMarkup,
  openDialog,
  press,
  removeBridge,
  shown,
  signedIn,
  SIGNED_OUT,
  startPage,
  text,
  typeInto,
} from './support';

const KEY = 'zelnor_user_token';

beforeEach(() => {
  vi.useFakeTimers();
  localStorage.clear();
  loadMarkup();
  vi.spyOn(window, 'alert').mockImplementation(() => undefined);
});

afterEach(() => {
  vi.useRealTimers();
  removeBridge();
});

describe('start-up session check', () => {
  it('shows the splash before the script decides, then exactly one view', async () => {
    expect(activeView()).toBe('view-splash');
    const gate = deferred();
    installBridge({ Bootstrap: () => gate.promise });
    await startPage();
    expect(activeView()).toBe('view-splash');
    gate.resolve(SIGNED_OUT);
    await flush();
    expect(activeView()).toBe('view-auth');
  });

  it.each([
    { stored: null, sent: '' },
    { stored: 'stored-token', sent: 'stored-token' },
  ])('bootstraps with the stored token ($stored)', async ({ stored, sent }) => {
    if (stored) localStorage.setItem(KEY, stored);
    const { App } = installBridge();
    await startPage();
    expect(App.Bootstrap).toHaveBeenCalledWith(sent);
  });

  it.each([
    { name: 'signed in', answer: signedIn(), view: 'view-dashboard', keep: true },
    { name: 'not authenticated', answer: { ...signedIn(), user: { is_authenticated: false } }, view: 'view-auth', keep: false },
    { name: 'no success', answer: { ...signedIn(), success: false }, view: 'view-auth', keep: false },
  ])('$name answer', async ({ answer, view, keep }) => {
    localStorage.setItem(KEY, 'old');
    installBridge({ Bootstrap: async () => answer });
    const { state } = await startPage();
    expect(activeView()).toBe(view);
    expect(localStorage.getItem(KEY)).toBe(keep ? 'old' : null);
    expect(state.authToken).toBe(keep ? 'old' : '');
  });

  it('keeps the stored token when the bootstrap fails, and says why on the console', async () => {
    localStorage.setItem(KEY, 'old');
    const log = vi.spyOn(console, 'error').mockImplementation(() => undefined);
    installBridge({ Bootstrap: async () => Promise.reject(new Error('boom')) });
    await startPage();
    expect(activeView()).toBe('view-auth');
    expect(localStorage.getItem(KEY)).toBe('old');
    expect(log).toHaveBeenCalledWith(T.sessionCheckFailed, expect.any(Error));
  });

  it('applies only non-empty text overrides, as text', async () => {
    installBridge({
      Bootstrap: async () => ({
        ...SIGNED_OUT,
        config: { ui_texts: { auth_title: '<b>Hi</b>', auth_subtitle: '', auth_button_text: 5 } },
      }),
    });
    await startPage();
    expect(text('auth-title')).toBe('<b>Hi</b>');
    expect($('auth-title').querySelector('b')).toBeNull();
    expect(text('auth-subtitle')).toBe(T.authSubtitle);
    expect(text('auth-btn-text')).toBe(T.ssoButton);
  });
});

describe('sign-in by code', () => {
  it.each([
    { phone: '', expectCall: null, message: T.phoneInvalid },
    { phone: '091234567', expectCall: null, message: T.phoneInvalid },
    { phone: '  0912345678 ', expectCall: '0912345678', message: null },
    { phone: '۰۹۱۲۳۴۵۶۷۸۹', expectCall: '۰۹۱۲۳۴۵۶۷۸۹', message: null },
  ])('phone check for "$phone"', async ({ phone, expectCall, message }) => {
    const { App } = installBridge();
    await startPage();
    typeInto('input-phone', phone);
    click('btn-request-otp');
    await flush();
    if (expectCall === null) expect(App.SendOTP).not.toHaveBeenCalled();
    else expect(App.SendOTP).toHaveBeenCalledWith(expectCall);
    if (message === null) expect(shown('auth-error-alert')).toBe(false);
    else {
      expect(text('auth-error-alert')).toBe(message);
      expect($('auth-error-alert').style.display).toBe('block');
    }
  });

  it.each([
    { name: 'error text', send: async () => ({ success: false, error: 'شماره مسدود است' }), message: 'شماره مسدود است' },
    { name: 'no error text', send: async () => ({ success: false }), message: T.smsFailed },
    { name: 'rejection', send: async () => Promise.reject(new Error('x')), message: T.noConnection },
    { name: 'unreadable answer', send: async () => 'nonsense', message: T.noConnection },
  ])('a failed request shows the message ($name) and stays at step 1', async ({ send, message }) => {
    vi.spyOn(console, 'error').mockImplementation(() => undefined);
    installBridge({ SendOTP: send });
    await startPage();
    typeInto('input-phone', '09121234567');
    click('btn-request-otp');
    await flush();
    expect(text('auth-error-alert')).toBe(message);
    expect(shown('otp-view-step2')).toBe(false);
  });

  it('disables the request button while pending, then moves to step 2 with the countdown', async () => {
    const pending = deferred();
    const { App } = installBridge({ SendOTP: () => pending.promise });
    await startPage();
    typeInto('input-phone', '09121234567');
    click('btn-request-otp');
    const button = $('btn-request-otp') as HTMLButtonElement;
    expect(button.disabled).toBe(true);
    expect(button.textContent).toBe(T.sendingSms);
    click('btn-request-otp');
    expect(App.SendOTP).toHaveBeenCalledTimes(1);
    pending.resolve({ success: true });
    await flush();
    expect(button.disabled).toBe(false);
    expect(button.textContent).toBe(T.requestOtp);
    expect($('otp-view-step1').style.display).toBe('none');
    expect($('otp-view-step2').style.display).toBe('flex');
    expect(text('label-otp-timer')).toBe(T.resendIn + '02:00');
    expect(document.activeElement?.id).toBe('input-otp-code');
  });

  it('counts the resend time down and restarts it on a new request', async () => {
    installBridge();
    await startPage();
    typeInto('input-phone', '09121234567');
    click('btn-request-otp');
    await flush();
    await vi.advanceTimersByTimeAsync(1000);
    expect(text('label-otp-timer')).toBe(T.resendIn + '01:59');
    await vi.advanceTimersByTimeAsync(58_000);
    expect(text('label-otp-timer')).toBe(T.resendIn + '01:01');
    await vi.advanceTimersByTimeAsync(60_000);
    expect(text('label-otp-timer')).toBe(T.resendIn + '00:01');
    await vi.advanceTimersByTimeAsync(1000);
    expect(text('label-otp-timer')).toBe(T.resendReady);
    await vi.advanceTimersByTimeAsync(5000);
    expect(text('label-otp-timer')).toBe(T.resendReady);

    // back to step 1 stops a running countdown and keeps the label; a new request starts over
    click('btn-back-to-step1');
    click('btn-request-otp');
    await flush();
    await vi.advanceTimersByTimeAsync(3000);
    click('btn-back-to-step1');
    expect($('otp-view-step1').style.display).toBe('flex');
    await vi.advanceTimersByTimeAsync(5000);
    expect(text('label-otp-timer')).toBe(T.resendIn + '01:57');
  });

  it.each([
    { code: '123', verify: null, message: T.codeInvalid },
    { code: '1234', verify: async () => ({ success: false, error: 'کد منقضی شده' }), message: 'کد منقضی شده' },
    { code: '12345', verify: async () => ({ success: false }), message: T.codeWrong },
    { code: '12345', verify: async () => ({ success: true, token: '' }), message: T.codeWrong },
    { code: '12345', verify: async () => Promise.reject(new Error('x')), message: T.verifyFailed },
  ])('a code that does not sign in ($code) shows its message', async ({ code, verify, message }) => {
    vi.spyOn(console, 'error').mockImplementation(() => undefined);
    const { App } = installBridge(verify ? { VerifyOTP: verify } : {});
    await startPage();
    typeInto('input-phone', '09121234567');
    typeInto('input-otp-code', code);
    click('btn-confirm-otp');
    await flush();
    if (!verify) expect(App.VerifyOTP).not.toHaveBeenCalled();
    expect(text('auth-error-alert')).toBe(message);
    expect(activeView()).toBe('view-auth');
    expect(($('btn-confirm-otp') as HTMLButtonElement).disabled).toBe(false);
    expect(text('btn-confirm-otp')).toBe(T.confirmOtp);
  });

  it('a confirmed code stores the token and enters the dashboard whatever the next bootstrap says', async () => {
    const { App } = installBridge({ VerifyOTP: async () => ({ success: true, token: 'fresh' }) });
    await startPage();
    App.Bootstrap.mockResolvedValue(SIGNED_OUT);
    typeInto('input-phone', ' 09121234567 ');
    typeInto('input-otp-code', ' 12345 ');
    click('btn-confirm-otp');
    await flush();
    expect(App.VerifyOTP).toHaveBeenCalledWith('09121234567', '12345');
    expect(App.Bootstrap).toHaveBeenLastCalledWith('fresh');
    expect(localStorage.getItem(KEY)).toBe('fresh');
    expect(activeView()).toBe('view-dashboard');
    expect(text('sub-badge-text')).toBe(T.noneText);
  });

  it('a bootstrap failure after a confirmed code shows the verification error', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => undefined);
    const { App } = installBridge();
    await startPage();
    App.Bootstrap.mockRejectedValue(new Error('down'));
    typeInto('input-phone', '09121234567');
    typeInto('input-otp-code', '12345');
    click('btn-confirm-otp');
    await flush();
    expect(text('auth-error-alert')).toBe(T.verifyFailed);
  });
});

describe('method bar and browser sign-in', () => {
  it('switches panels and opens the sign-in page', async () => {
    const { App } = installBridge();
    await startPage();
    click('auth-tab-sso');
    expect($('auth-panel-sso').style.display).toBe('flex');
    expect($('auth-panel-otp').style.display).toBe('none');
    expect($('auth-tab-sso').classList.contains('selected')).toBe(true);
    expect($('auth-tab-otp').classList.contains('selected')).toBe(false);
    click('btn-start-browser-sso');
    expect(App.OpenBrowser).toHaveBeenCalledWith('http://127.0.0.1:8787/login?source=desktop');
    click('auth-tab-otp');
    expect($('auth-panel-otp').style.display).toBe('flex');
    expect($('auth-panel-sso').style.display).toBe('none');
  });
});

describe('sign-in poll', () => {
  it('asks every 2 s while the gate is shown, enters the dashboard and stores nothing', async () => {
    const { App } = installBridge();
    await startPage();
    expect(App.Bootstrap).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(2000);
    expect(App.Bootstrap).toHaveBeenCalledTimes(2);
    expect(App.Bootstrap).toHaveBeenLastCalledWith('');
    App.Bootstrap.mockResolvedValue(signedIn());
    await vi.advanceTimersByTimeAsync(2000);
    expect(activeView()).toBe('view-dashboard');
    expect(localStorage.getItem(KEY)).toBeNull();
    await vi.advanceTimersByTimeAsync(10_000);
    expect(App.Bootstrap).toHaveBeenCalledTimes(3);
  });

  it('starts no new request while one is pending, and swallows failures', async () => {
    const log = vi.spyOn(console, 'error').mockImplementation(() => undefined);
    const { App } = installBridge();
    await startPage();
    const slow = deferred();
    App.Bootstrap.mockReturnValue(slow.promise);
    await vi.advanceTimersByTimeAsync(6000);
    expect(App.Bootstrap).toHaveBeenCalledTimes(2);
    slow.reject(new Error('late'));
    await flush();
    App.Bootstrap.mockResolvedValue(SIGNED_OUT);
    await vi.advanceTimersByTimeAsync(2000);
    expect(App.Bootstrap).toHaveBeenCalledTimes(3);
    expect(log).not.toHaveBeenCalled();
  });

  it('does not poll without the bridge', async () => {
    const fetchMock = vi.fn(async () => new Response(JSON.stringify(SIGNED_OUT)));
    vi.stubGlobal('fetch', fetchMock);
    await startPage();
    await vi.advanceTimersByTimeAsync(10_000);
    expect(fetchMock).toHaveBeenCalledTimes(1);
    vi.unstubAllGlobals();
  });
});

describe('deep link', () => {
  it('ignores an empty token', async () => {
    const bridge = installBridge();
    await startPage();
    bridge.emit('deep-link-auth', '');
    await flush();
    expect(bridge.App.SetUserToken).not.toHaveBeenCalled();
    expect(localStorage.getItem(KEY)).toBeNull();
  });

  it('stores the token and enters (or re-enters) the dashboard with the new answer', async () => {
    const bridge = installBridge();
    await startPage();
    bridge.App.Bootstrap.mockResolvedValue(signedIn());
    bridge.emit('deep-link-auth', 'dl-1');
    await flush();
    expect(bridge.App.SetUserToken).toHaveBeenCalledWith('dl-1');
    expect(bridge.App.Bootstrap).toHaveBeenLastCalledWith('dl-1');
    expect(localStorage.getItem(KEY)).toBe('dl-1');
    expect(activeView()).toBe('view-dashboard');

    bridge.App.Bootstrap.mockResolvedValue(signedIn({ subscription: { status: 'expired' } }));
    bridge.emit('deep-link-auth', 'dl-2');
    await flush();
    // Another account than the one the page now holds: only once the user says so.
    expect(openDialog()).toMatchObject({ title: T.replaceAccountTitle });
    press('Enter');
    await flush();
    expect(localStorage.getItem(KEY)).toBe('dl-2');
    expect(text('sub-badge-text')).toBe(T.expiredText);
  });

  it('keeps the token but changes nothing on screen when the answer is not signed in', async () => {
    const bridge = installBridge();
    await startPage();
    bridge.emit('deep-link-auth', 'dl-3');
    await flush();
    expect(localStorage.getItem(KEY)).toBe('dl-3');
    expect(activeView()).toBe('view-auth');
  });
});

describe('a deep link that would replace the account signed in', () => {
  // The native side's flag, or none: started for the tray, it has not yet heard of the page's account.
  it.each([
    { answer: 'Enter', replaced: true, info: { replaces_account: true } },
    { answer: 'Escape', replaced: false, info: { replaces_account: true } },
    { answer: 'Enter', replaced: true, info: undefined },
    { answer: 'Escape', replaced: false, info: undefined },
  ])('asks first; $answer: replaced $replaced (native info $info)', async ({ answer, replaced, info }) => {
    localStorage.setItem(KEY, 'tok-old');
    const bridge = installBridge({ Bootstrap: async () => signedIn() });
    await startPage();
    bridge.App.Bootstrap.mockClear();
    if (info) bridge.emit('deep-link-auth', 'tok-new', info);
    else bridge.emit('deep-link-auth', 'tok-new');
    await flush();
    expect(openDialog()).toMatchObject({ title: T.replaceAccountTitle, buttons: [T.replaceAccountYes, T.dialogCancel] });
    // Nothing changes while the question is open.
    expect([localStorage.getItem(KEY), bridge.App.SetUserToken.mock.calls.length]).toEqual(['tok-old', 0]);
    press(answer);
    await flush();
    expect(openDialog()).toBeNull();
    expect(localStorage.getItem(KEY)).toBe(replaced ? 'tok-new' : 'tok-old');
    expect(bridge.App.SetUserToken.mock.calls).toEqual(replaced ? [['tok-new']] : []);
    expect(bridge.App.Bootstrap.mock.calls).toEqual(replaced ? [['tok-new']] : []);
  });
});

describe('a deep link for the account the page holds', () => {
  it('signs in again without asking, spaces around the token or not', async () => {
    localStorage.setItem(KEY, 'tok-same');
    const bridge = installBridge({ Bootstrap: async () => signedIn() });
    await startPage();
    bridge.emit('deep-link-auth', ' tok-same ');
    await flush();
    expect(openDialog()).toBeNull();
    expect(bridge.App.SetUserToken).toHaveBeenCalledWith(' tok-same ');
  });
});

describe('sign-out', () => {
  it('forgets the token and shows the gate as it was left', async () => {
    localStorage.setItem(KEY, 'tok');
    const { App } = installBridge({ Bootstrap: async () => signedIn() });
    const { state } = await startPage();
    expect(activeView()).toBe('view-dashboard');
    click('btn-logout');
    expect(localStorage.getItem(KEY)).toBeNull();
    expect(state.authToken).toBe('');
    expect(state.currentSubscription).toBeNull();
    expect(App.SetUserToken).toHaveBeenCalledWith('');
    expect(activeView()).toBe('view-auth');
    expect(state.selectedGame).not.toBeNull();
  });

  it('disconnects a live tunnel', async () => {
    const { App } = installBridge({ Bootstrap: async () => signedIn() });
    const { state } = await startPage();
    click('btn-apply-routes');
    await flush();
    await vi.advanceTimersByTimeAsync(1000);
    expect(state.connectionState).toBe('CONNECTED');
    click('btn-logout');
    await flush();
    expect(state.connectionState).toBe('DISCONNECTED');
    expect(App.DisconnectGame).toHaveBeenCalledTimes(1);
  });

  it.each([
    { name: 'before the connect answers', settleFirst: false },
    { name: 'in the second after it answered', settleFirst: true },
  ])('undoes a connect that was pending at sign-out ($name)', async ({ settleFirst }) => {
    const connect = deferred();
    const { App } = installBridge({ Bootstrap: async () => signedIn(), ConnectGame: () => connect.promise });
    const { state } = await startPage();
    click('btn-apply-routes');
    await flush();
    if (settleFirst) {
      connect.resolve({ success: true });
      await flush();
    }
    click('btn-logout');
    expect(state.connectionState).toBe('CONNECTING');
    if (!settleFirst) {
      connect.resolve({ success: true });
      await flush();
    }
    await vi.advanceTimersByTimeAsync(1500);
    expect(App.DisconnectGame).toHaveBeenCalledTimes(1);
    expect(state.connectionState).toBe('DISCONNECTED');
    expect(($('master-switch') as HTMLInputElement).checked).toBe(false);
  });
});

describe('without the bridge', () => {
  afterEach(() => vi.unstubAllGlobals());

  it('talks to the service directly', async () => {
    localStorage.setItem(KEY, 'a b&c');
    const calls: Array<{ url: string; init?: RequestInit }> = [];
    vi.stubGlobal(
      'fetch',
      vi.fn(async (url: string, init?: RequestInit) => {
        calls.push({ url, init });
        if (url.includes('/otp/send')) return new Response(JSON.stringify({ success: true }), { status: 500 });
        if (url.includes('/otp/verify')) return new Response(JSON.stringify({ success: true, token: 'web-tok' }));
        return new Response(JSON.stringify(SIGNED_OUT));
      }),
    );
    await startPage();
    await vi.waitFor(() => expect(activeView()).toBe('view-auth'));
    expect(calls[0].url).toBe('http://127.0.0.1:8787/api/client/bootstrap?token=a%20b%26c');

    typeInto('input-phone', '09121234567');
    click('btn-request-otp');
    await vi.waitFor(() => expect($('otp-view-step2').style.display).toBe('flex'));
    expect(calls[1].url).toBe('http://127.0.0.1:8787/api/auth/otp/send');
    expect(calls[1].init?.method).toBe('POST');
    expect((calls[1].init?.headers as Record<string, string>)['Content-Type']).toBe('application/json');
    expect(JSON.parse(String(calls[1].init?.body))).toEqual({ phone: '09121234567' });

    typeInto('input-otp-code', '12345');
    click('btn-confirm-otp');
    await vi.waitFor(() => expect(activeView()).toBe('view-dashboard'));
    expect(JSON.parse(String(calls[2].init?.body))).toEqual({ phone: '09121234567', code: '12345' });
    expect(calls[3].url).toBe('http://127.0.0.1:8787/api/client/bootstrap?token=web-tok');
  });

  it('counts an unreadable answer as a failed call', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => undefined);
    vi.stubGlobal('fetch', vi.fn(async () => new Response('<html>oops</html>')));
    await startPage();
    typeInto('input-phone', '09121234567');
    click('btn-request-otp');
    await vi.waitFor(() => expect(text('auth-error-alert')).toBe(T.noConnection));
  });
});
