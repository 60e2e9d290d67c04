#!/usr/bin/env bash
# Preview only: builds the page, serves it with the stand-in bridge and saves headless screenshots of the
# main views at the window's two reference sizes into frontend/build/preview/. Needs Debian's chromium.
set -euo pipefail
cd "$(dirname "$0")/../.."
out=build/preview
mkdir -p "$out"
[ "${SKIP_BUILD:-}" = 1 ] || npm run build --silent >/dev/null
port=${PORT:-4719}
node tools/preview/serve.mjs "$port" >/dev/null &
server=$!
trap 'kill "$server" 2>/dev/null' EXIT
sleep 0.5

shots=(
  "auth|view=auth"
  "auth-step2|view=auth&step=2"
  "auth-sso|view=auth&sso=1"
  "auth-error|view=auth&error=1"
  "dashboard|status=trial&banner=1"
  "dashboard-connected|status=active&connect=1"
  "dashboard-expired|status=expired"
  "modal|status=exhausted&modal=1"
  "routes|tab=tab-routes"
  "traffic|tab=tab-traffic&feedback=1&os=windows|2000"
  "diagnostics|tab=tab-diagnostics"
  "settings|tab=tab-settings"
)
for size in 960x660 1060x740; do
  for shot in "${shots[@]}"; do
    IFS='|' read -r name query budget <<<"$shot"
    # Loopback only: background services off and every other host name unresolvable.
    chromium --headless --no-sandbox --disable-gpu --hide-scrollbars --force-device-scale-factor=1 \
      --disable-background-networking --disable-component-update --disable-sync --disable-extensions \
      --disable-default-apps --no-first-run --disable-breakpad --disable-domain-reliability \
      --host-resolver-rules="MAP * ~NOTFOUND, EXCLUDE 127.0.0.1" \
      --window-size="${size/x/,}" --virtual-time-budget="${budget:-6000}" \
      --screenshot="$out/$name-$size.png" "http://127.0.0.1:$port/?$query" >/dev/null 2>&1
  done
done
ls "$out"
