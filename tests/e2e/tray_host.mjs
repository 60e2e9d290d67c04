// A tray host of the tests' own: a private D-Bus session bus (its socket in the test's
// folder) with a StatusNotifierWatcher on it, and calls to the client's tray item.
import { spawn, execFileSync } from 'node:child_process';
import { readFileSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));

function lines(stream, onLine) {
  let rest = '';
  stream.on('data', (d) => {
    rest += d;
    let at;
    while ((at = rest.indexOf('\n')) >= 0) {
      onLine(rest.slice(0, at));
      rest = rest.slice(at + 1);
    }
  });
}

function waitFor(what, fn, limitMs = 15_000) {
  return new Promise((res, rej) => {
    const end = Date.now() + limitMs;
    const tick = () => {
      let v;
      try {
        v = fn();
      } catch {
        v = null;
      }
      if (v) return res(v);
      if (Date.now() > end) return rej(new Error(`timed out waiting for ${what}`));
      setTimeout(tick, 50);
    };
    tick();
  });
}

/**
 * Starts a session bus in `dir`, and on it (unless watcher is false) the tray host.
 * Returns { address, items: [service names that registered], stop() }.
 */
export async function startTrayHost(dir, { watcher = true } = {}) {
  // A bus that starts no services of its own (no accessibility bus, nothing else).
  const config = join(dir, 'bus.conf');
  writeFileSync(config, `<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig><type>session</type><listen>unix:path=${join(dir, 'bus')}</listen><auth>EXTERNAL</auth>
<policy context="default"><allow send_destination="*" eavesdrop="true"/><allow eavesdrop="true"/><allow own="*"/></policy>
</busconfig>`);
  const bus = spawn('dbus-daemon', [`--config-file=${config}`, '--nofork', '--print-address=1'], {
    stdio: ['ignore', 'pipe', 'ignore'],
  });
  let address = '';
  lines(bus.stdout, (l) => { if (!address) address = l.trim(); });
  await waitFor('the session bus', () => address);
  const host = { address, items: [], procs: [bus] };
  if (watcher) {
    const w = spawn('/usr/bin/python3', [join(here, 'sni_watcher.py')], {
      env: { ...process.env, DBUS_SESSION_BUS_ADDRESS: address },
      stdio: ['pipe', 'pipe', 'inherit'],
    });
    host.procs.push(w);
    let ready = false;
    lines(w.stdout, (l) => {
      if (l === 'ready') ready = true;
      const m = /^registered (\S+)/.exec(l);
      if (m) host.items.push(m[1]);
    });
    await waitFor('the tray host', () => ready);
  }
  host.stop = async () => {
    for (const p of host.procs.reverse()) {
      if (p.exitCode !== null || p.signalCode !== null) continue;
      const gone = new Promise((r) => p.once('exit', r));
      p.kill('SIGTERM');
      await gone;
    }
  };
  return host;
}

/** Runs gdbus against the host's bus; returns its output. */
export function gdbus(host, ...args) {
  return execFileSync('gdbus', [args[0], '--session', ...args.slice(1)].map(String), {
    encoding: 'utf8',
    env: { ...process.env, DBUS_SESSION_BUS_ADDRESS: host.address },
  });
}

/** The item's menu as [id, label] pairs (GetLayout's text parsed) and its text direction. */
export function trayMenu(host, item) {
  const layout = gdbus(host, 'call', '--dest', item, '--object-path', '/MenuBar', '--method', 'com.canonical.dbusmenu.GetLayout', '--', 0, -1, '[]');
  const entries = [...layout.matchAll(/\((\d+), \{([^}]*)\}/g)].map(([, id, props]) => {
    const label = /'label': <'([^']*)'>/.exec(props)?.[1] ?? null;
    const hidden = /'visible': <false>/.test(props);
    return { id: Number(id), label, hidden, separator: /'type': <'separator'>/.test(props) };
  });
  const direction = /'([a-z]+)'/.exec(
    gdbus(host, 'call', '--dest', item, '--object-path', '/MenuBar', '--method', 'org.freedesktop.DBus.Properties.Get', 'com.canonical.dbusmenu', 'TextDirection'),
  )?.[1];
  return { entries: entries.filter((e) => e.id !== 0), direction };
}

/** Clicks a menu item as the tray host does. */
export function clickTrayItem(host, item, id) {
  gdbus(host, 'call', '--dest', item, '--object-path', '/MenuBar', '--method', 'com.canonical.dbusmenu.Event', id, 'clicked', '<int32 0>', 0);
}

/** The item's tooltip text. */
export function trayTooltip(host, item) {
  const out = gdbus(host, 'call', '--dest', item, '--object-path', '/StatusNotifierItem', '--method', 'org.freedesktop.DBus.Properties.Get', 'org.kde.StatusNotifierItem', 'ToolTip');
  return [...out.matchAll(/'([^']*)'/g)].map((m) => m[1]).pop();
}

/** The name of a process (its comm), or '' when it is gone. */
export function processName(pid) {
  try {
    return readFileSync(`/proc/${pid}/comm`, 'utf8').trim();
  } catch {
    return '';
  }
}
