// Routes tab: one card per tunnel server of the last bootstrap answer.

import { byId, h } from '../dom';
import { num, serverPing, str, type ServerNode } from '../records';
import { state } from '../state';
import { T } from '../texts';

const DEFAULT_HOP_RANGE = '20000-50000';

function serverCard(server: ServerNode): HTMLElement {
  const address = str(server.host) || str(server.server_ip);
  const port = num(server.port) || 443;
  const upper = h('div', { className: 'node-card-upper' }, [
    h('div', { className: 'node-card-id' }, [
      h('span', { className: 'node-flag', text: str(server.flag) || T.flagDe }),
      h('div', {}, [
        h('div', { className: 'node-name', text: str(server.name) }),
        h('div', { className: 'node-address', text: `${address}:${port} (DO-Zevoz Protocol)` }),
      ]),
    ]),
    h('span', { className: 'node-ping', text: `${serverPing(server)} ms` }),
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
