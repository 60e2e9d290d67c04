// Routes tab: one card per tunnel server of the last bootstrap answer.

import { byId, h } from '../dom';
import { shownPing } from '../figures';
import { DEFAULT_FLAG, flagElement } from '../icons';
import { num, str, type ServerNode } from '../records';
import { state } from '../state';
import { T } from '../texts';

const DEFAULT_HOP_RANGE = '20000-50000';

function serverCard(server: ServerNode): HTMLElement {
  const address = str(server.host) || str(server.server_ip);
  const port = num(server.port) || 443;
  const ping = shownPing(server);
  const upper = h('div', { className: 'node-card-upper' }, [
    h('div', { className: 'node-card-id' }, [
      flagElement(str(server.flag) || DEFAULT_FLAG, 'node-flag'),
      h('div', {}, [
        h('div', { className: 'node-name', text: str(server.name), attrs: { dir: 'auto' } }),
        // host:port never breaks apart; the protocol name may go to the next line.
        h('div', { className: 'node-address' }, [
          h('span', { className: 'node-endpoint', text: `${address}:${port}` }),
          document.createTextNode(' '),
          h('span', { className: 'node-protocol', text: '(DO-Zevoz Protocol)' }),
        ]),
      ]),
    ]),
    h('span', { className: 'node-ping', text: ping === null ? '--' : `${ping} ms` }),
  ]);
  const lower = h('div', { className: 'node-card-lower' }, [
    h('span', { className: 'node-hop', text: `Port Hopping: ${str(server.hop_ports) || DEFAULT_HOP_RANGE}` }),
    h('span', { className: 'node-online', text: T.nodeOnline }),
  ]);
  return h('div', { className: 'node-card' }, [upper, lower]);
}

export function renderRouteNodes(): void {
  const container = byId('nodes-container');
  if (!container) return;
  container.replaceChildren(...state.serverList.map(serverCard));
}
