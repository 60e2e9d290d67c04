// Preview only (never part of dist): a stand-in for the shell's window.zelnor, driven by the address's query.
//   view=auth|dashboard   status=trial|active|exhausted|expired|none   tab=<tab id>   connect=1   modal=1
//   banner=1   step=2   error=1   sso=1   search=<text>   update=1 (a newer version is announced)
//   event=ended (the tunnel ends by itself after connecting)   click=<selector> (one more click)
//   trial_mb=<n> (the trial's remaining megabytes)   fail=<kind> (ConnectGame is refused with that kind of failure;
//   elevate=1: a restart with more rights could help)   stats=nodirect|notyet|reconnecting|best (what the live
//   figures say)   os=windows (the Windows web view's user agent)   open=details (the error dialog's disclosure)
//   event=close (the window's close button while connected)   focus=<selector> (the focus put there)
//   report=fallback (the problem report could not go into Downloads)
//   confirm=1 (the dialog that the click opened is confirmed: with update=1&os=windows, the update's download shows)
(() => {
  const q = new URLSearchParams(location.search);
  const signedIn = q.get('view') !== 'auth';
  const status = q.get('status') || 'trial';
  const games = [
    ['Counter-Strike 2', 'FPS', ['cs2.exe'], '🔫'],
    ['Valorant', 'FPS', ['VALORANT-Win64-Shipping.exe'], '🎯'],
    ['Dota 2', 'MOBA', ['dota2.exe'], '🛡️'],
    ['League of Legends', 'MOBA', ['League of Legends.exe'], '⚔️'],
    ['PUBG: Battlegrounds', 'Battle Royale', ['TslGame.exe'], '🪂'],
    ['Apex Legends', 'Battle Royale', ['r5apex.exe'], '🔥'],
    ['Fortnite', 'Battle Royale', ['FortniteClient-Win64-Shipping.exe'], '🏝️'],
    ['EA Sports FC 25', 'Sports', ['FC25.exe'], '⚽'],
    ['Battle.net', 'Network', ['Battle.net.exe'], '🌐'],
    ['Call of Duty: Warzone', 'Battle Royale', ['cod.exe'], ''],
  ].map(([name, category, process_names, icon_url], i) => ({
    id: i + 1, name, category, process_names, icon_url, cover_url: '', logo_url: '',
  }));
  const servers = [
    { id: 'fra-1', name: 'فرانکفورت ۱', host: 'fra1.nodes.local', server_ip: '127.0.0.11', port: 443, type: 'hy2', flag: '🇩🇪', ping_ms: 41, hop_ports: '20000:50000' },
    { id: 'ams-1', name: 'آمستردام', host: 'ams1.nodes.local', server_ip: '', port: 8443, type: 'hy2', flag: '🇳🇱', ping_ms: 47, hop_ports: '30000:40000' },
    { id: 'ist-1', name: 'استانبول', host: '', server_ip: '127.0.0.13', port: 443, type: 'hy2', flag: '🇹🇷', ping_ms: 0, hop_ports: '' },
    { id: 'lab-1', name: 'Test Lab', host: 'a-very-long-host-name-for-the-lab.nodes.local', server_ip: '', port: 20443, type: 'hy2', flag: 'ZZ', ping_ms: 63, hop_ports: '' },
  ];
  const answer = {
    success: signedIn,
    version_hash: 'preview',
    user: { id: 'u-1', phone: '09120000000', role: 'user', is_authenticated: signedIn },
    subscription: { plan_name: 'Trial', plan_type: 'trial', status, traffic_total_mb: 1024, traffic_used_mb: 250, traffic_remaining_mb: Number(q.get('trial_mb') || 774), days_left: 27, expires_at: '' },
    servers,
    games,
    config: {
      announcement_text: q.get('banner') ? 'سرورهای جدید اروپا برای همه کاربران فعال شدند.' : '',
      announcement_enabled: !!q.get('banner'),
      client_version: q.get('update') ? '1.4.0' : '1.0.0',
      client_download_url: 'https://zelnor.example/download',
      ui_texts: null,
    },
  };
  if (q.get('os') === 'windows') {
    Object.defineProperty(navigator, 'userAgent', {
      get: () => 'Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/131.0.0.0 Safari/537.36 Edg/131.0.0.0',
    });
  }
  const CORE_LINES = 'FATAL[0000] start service: initialize inbound/tun[tun-in]: configure tun interface: operation not permitted';
  const FAILURES = {
    rights: 'ساخت آداپتور تانل به دسترسی بیشتری نیاز دارد.',
    config: 'هسته تانل پیکربندی را نپذیرفت.',
    'core-missing': 'فایل هسته تانل پیدا نشد یا اجرا نمی‌شود.',
    'ended-at-once': 'هسته تانل بلافاصله پس از اجرا متوقف شد.',
    unreachable: 'سرور تانل پاسخ نمی‌دهد.',
  };
  // What the shell's bridge script makes of a classified failure.
  // A missing core's details name the folder where it belongs.
  const folder = q.get('os') === 'windows' ? 'C:\\Users\\کاربر\\AppData\\Local\\Zelnor\\bin' : '/home/کاربر/.local/share/Zelnor/bin';
  const refused = (kind) => Object.assign(new Error(FAILURES[kind] || 'exit status 1'), {
    kind, details: kind === 'core-missing' ? folder : CORE_LINES, canElevate: q.get('elevate') === '1',
  });
  let history = [];
  const ok = (v) => new Promise((resolve) => setTimeout(() => resolve(v), 50));
  const listeners = {};
  window.zelnor = {
    App: {
      Bootstrap: () => ok(answer),
      SendOTP: () => ok({ success: true }),
      VerifyOTP: () => ok({ success: true, token: 'preview' }),
      SetUserToken: () => ok(true),
      OpenBrowser: () => ok(null),
      CreateReport: () => ok({
        path: 'C:\\Users\\علی رضایی\\Downloads\\zelnor-report-2026-12-17-09-30-05.txt',
        folder: 'C:\\Users\\علی رضایی\\Downloads', fallback: q.get('report') === 'fallback',
      }),
      OpenReportFolder: () => ok(null),
      ConnectGame: () => (q.get('fail')
        ? new Promise((_, reject) => setTimeout(() => reject(refused(q.get('fail'))), 50))
        : ok({ success: true })),
      DisconnectGame: () => ok({ success: true }),
      GetLiveStats: () => {
        history = [...history, 38 + Math.round(Math.random() * 8)].slice(-16);
        const base = { is_connected: true, tunnel_state: 'connected', connected_game: 'Counter-Strike 2', target_node: '127.0.0.11', uptime_sec: 0, session_started_at_ms: 0 };
        const health = { tunnel_checked: true, tunnel_ok: true, tunnel_delay_ms: 48, tunnel_failures: 0 };
        const none = { node_answered: false, ping_ms: 0, jitter_ms: 0, probes_lost: 0, ping_history: [] };
        switch (q.get('stats')) {
          case 'nodirect': return ok({ ...base, ...none, ...health, probes_sent: 6, probes_lost: 6 });
          case 'notyet': return ok({ ...base, ...none, probes_sent: 0 });
          case 'reconnecting': return ok({ ...base, ...none, tunnel_state: 'reconnecting', reconnect_attempt: 2, is_connected: false, probes_sent: 3 });
          case 'best': return ok({ ...base, ...none, tunnel_checked: true, tunnel_ok: false, tunnel_failures: 3, probes_sent: 6, probes_lost: 6, best_server: 'ams1.nodes.local', best_server_name: 'آمستردام' });
          default: break;
        }
        return ok({ ...base, ...health, node_answered: true, ping_ms: history[history.length - 1], jitter_ms: 3, probes_sent: history.length + 1, probes_lost: 1, ping_history: history });
      },
      GetDiagnostics: () => ok({
        targets: [
          { tag: 'valve', name: 'Valve / CS2 (EU West)', host: '127.0.0.1', port: 443, ping_ms: 36, status: 'عالی' },
          { tag: 'riot', name: 'Riot Games / Valorant (EU)', host: '127.0.0.1', port: 443, ping_ms: 0, status: 'ناموفق' },
          { tag: 'blizzard', name: 'Blizzard / Battle.net', host: '127.0.0.1', port: 443, ping_ms: 42, status: 'عالی' },
          { tag: 'ea', name: 'EA / Apex Legends (Europe)', host: '127.0.0.1', port: 443, ping_ms: 39, status: 'عالی' },
          { tag: 'epic', name: 'Epic Games / Fortnite (EU)', host: '127.0.0.1', port: 443, ping_ms: 51, status: 'عالی' },
        ],
        logs: ['12:00:01 [core] started', 'INFO inbound/tun[tun-in]: started at zelnor-tun', '[TUN] آداپتور تانل فعال شد (zelnor-tun).', 'INFO outbound/hysteria2[proxy]: ready'],
      }),
      OptimizeNetwork: () => ok({ success: false, message: 'preview: not applicable' }),
      FlushDNS: () => ok({ success: true, message: '' }),
      IsAutoStartEnabled: () => ok(true),
      SetAutoStart: () => ok(true),
      WindowMinimise: () => ok(null),
      WindowToggleMaximise: () => ok(null),
      WindowClose: () => ok(null),
      RegisterCustomProtocol: () => ok(true),
      RestartAsAdministrator: () => ok(false),
      StartUpdate: () => {
        setTimeout(() => (listeners['update-progress'] || []).forEach((cb) => cb(5 * 1048576, 12 * 1048576)), 100);
        return ok({ downloading: true, version: '1.4.0' });
      },
      CancelUpdate: () => ok(null),
      GetLiveStatsHistory: undefined,
    },
    events: { on: (name, cb) => { (listeners[name] = listeners[name] || []).push(cb); } },
  };

  // Headless virtual time does not run CSS transitions; show end states.
  document.addEventListener('DOMContentLoaded', () => {
    const style = document.createElement('style');
    style.textContent = '*, *::before, *::after { transition: none !important; }';
    document.head.appendChild(style);
  });

  // Scripted clicks once the page has settled.
  window.addEventListener('load', () => {
    setTimeout(() => {
      const click = (sel) => document.querySelector(sel)?.click();
      if (q.get('sso')) click('#auth-tab-sso');
      if (q.get('step') === '2' || q.get('error')) {
        document.getElementById('input-phone').value = q.get('error') ? '0912' : '09121234567';
        click('#btn-request-otp');
      }
      if (q.get('tab')) click(`.nav-item[data-tab="${q.get('tab')}"]`);
      if (q.get('connect')) click('#btn-apply-routes');
      if (q.get('modal')) click('#btn-renew-sub') || click('#btn-apply-routes');
      if (q.get('feedback')) click('#btn-apply-net-opt');
      if (q.get('search') !== null) {
        const field = document.getElementById('game-search');
        field.value = q.get('search');
        field.dispatchEvent(new Event('input', { bubbles: true }));
      }
      const emit = (name, ...args) => (listeners[name] || []).forEach((cb) => cb(...args));
      // Once the connection above is up (the page waits a second after ConnectGame answers).
      if (q.get('event') === 'ended') {
        setTimeout(() => emit('tunnel-ended', 'هسته تانل پس از شش تلاش دوباره راه نیفتاد.', {
          kind: 'other', details: 'exit status 2: panic: runtime error: invalid memory address\ngoroutine 1 [running]', can_elevate: false,
          game: '1', server: '127.0.0.11',
        }), 1500);
      }
      if (q.get('event') === 'close') setTimeout(() => emit('close-requested'), 1500);
      if (q.get('click')) setTimeout(() => click(q.get('click')), 200);
      if (q.get('confirm')) setTimeout(() => click('.dialog-overlay .dialog-confirm'), 500);
      if (q.get('focus')) document.querySelector(q.get('focus'))?.focus();
      if (q.get('open') === 'details') {
        const opener = setInterval(() => {
          const d = document.querySelector('.dialog-overlay details');
          if (!d) return;
          d.open = true;
          clearInterval(opener);
        }, 50);
      }
    }, 300);
  });
})();
