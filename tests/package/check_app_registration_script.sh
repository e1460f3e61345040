#!/usr/bin/env bash
# The app registration script as Azure Cloud Shell would run it, with a stand-in `az` that
# records each call and answers what the real one would print with --output tsv: the calls
# and their flags are the ones checked against the Azure CLI reference, the permissions JSON
# is valid, and the two IDs and the consent link come out at the end.
#   check_app_registration_script.sh SCRIPT WORKDIR
set -euo pipefail
script=$1 work=$2
rm -rf "$work" && mkdir -p "$work/bin"
cat > "$work/bin/az" <<'AZ'
#!/usr/bin/env bash
all="$*"; printf '%s\n' "${all//$'\n'/ }" >> "$AZ_LOG"
# The permissions are given as JSON inline: it must parse.
for arg in "$@"; do
  if [ "$prev" = --required-resource-accesses ]; then printf '%s' "$arg" > "$AZ_LOG.json"; fi
  prev=$arg
done
case "$1 $2 $3" in
  "ad app create") echo 0b1c2d3e-4f50-6172-8394-a5b6c7d8e9f0 ;;
  "rest --method get") echo 7f3e9a10-2b4c-4d5e-8f60-718293a4b5c6 ;;
esac
AZ
chmod +x "$work/bin/az"
out=$(AZ_LOG="$work/calls" PATH="$work/bin:$PATH" bash "$script")

fail() { echo "FAIL: $*"; exit 1; }
want_calls="ad app create --display-name Ferrovane --sign-in-audience AzureADMyOrg --public-client-redirect-uris http://localhost:2526/auth/callback --is-fallback-public-client true --required-resource-accesses"
head -1 "$work/calls" | grep -qF -- "$want_calls" || fail "first call: $(head -1 "$work/calls")"
head -1 "$work/calls" | grep -qF -- "--query appId --output tsv" || fail "the app ID isn't asked for as text"
sed -n 2p "$work/calls" | grep -qxF -- "ad sp create --id 0b1c2d3e-4f50-6172-8394-a5b6c7d8e9f0 --output none" ||
  fail "second call: $(sed -n 2p "$work/calls")"
sed -n 3p "$work/calls" | grep -qxF -- "rest --method get --url https://graph.microsoft.com/v1.0/organization --query value[0].id --output tsv" ||
  fail "third call: $(sed -n 3p "$work/calls")"
[ "$(wc -l < "$work/calls")" -eq 3 ] || fail "$(wc -l < "$work/calls") calls"
# Microsoft Graph, delegated (Scope): offline_access, User.Read, Mail.Send; nothing else.
python3 - "$work/calls.json" <<'PY' || fail "the permissions"
import json, sys
doc = json.load(open(sys.argv[1]))
assert doc == [{"resourceAppId": "00000003-0000-0000-c000-000000000000", "resourceAccess": [
    {"id": "7427e0e9-2fba-42fe-b0c0-848c9e6a8182", "type": "Scope"},
    {"id": "e1fe6dd8-ba31-4d61-89e7-88639da4683d", "type": "Scope"},
    {"id": "e383f46e-2787-4529-855e-0e479a3ffac0", "type": "Scope"}]}], doc
PY
want_out="
Application (client) ID: 0b1c2d3e-4f50-6172-8394-a5b6c7d8e9f0
Directory (tenant) ID:   7f3e9a10-2b4c-4d5e-8f60-718293a4b5c6
Admin consent link:      https://login.microsoftonline.com/7f3e9a10-2b4c-4d5e-8f60-718293a4b5c6/adminconsent?client_id=0b1c2d3e-4f50-6172-8394-a5b6c7d8e9f0"
[ "$out" = "$want_out" ] || fail "output: $out"
# A failing step stops the script before it prints IDs.
printf '#!/usr/bin/env bash\nexit 1\n' > "$work/bin/az"
if out=$(AZ_LOG="$work/calls" PATH="$work/bin:$PATH" bash "$script" 2>&1); then fail "went on after az failed"; fi
[ -z "$out" ] || fail "printed after a failure: $out"
echo "1 passed, 0 failed"
