#!/bin/sh
# Runner scheme post-build step: the broadcast extension only runs from inside the host app, under an identifier
# prefixed by the host app's. Xcode does not embed extensions into a UI-testing host, so this copies it into
# PlugIns, renames it and re-signs inner code before the app that seals it.
set -eu
. "${SRCROOT:?}/Scripts/plist-edit.sh"

app="${TARGET_BUILD_DIR:?}/${PRODUCT_NAME:?}-Runner.app"
built="${BUILT_PRODUCTS_DIR:?}/WebDriverAgentBroadcast.appex"
appex="$app/PlugIns/WebDriverAgentBroadcast.appex"
ext_id="${PRODUCT_BUNDLE_IDENTIFIER:?}.xctrunner.broadcast"
identity="${EXPANDED_CODE_SIGN_IDENTITY:--}"

if [ ! -d "$built" ]; then
  echo "error: $built was not built (the runner target depends on WebDriverAgentBroadcast)" >&2
  exit 1
fi
mkdir -p "$app/PlugIns"
rm -rf "$appex"
cp -R "$built" "$appex"
plist_xml "$appex/Info.plist"
plist_set_string "$appex/Info.plist" CFBundleIdentifier "$ext_id"

# Signs bundle $1 with codesign where there is one. Elsewhere it writes the seal as
# _CodeSignature/CodeResources naming the identity and the nested bundles' seals, refusing unsigned nested code
# as codesign does.
sign() {
  if command -v codesign >/dev/null 2>&1; then
    codesign --force --sign "$identity" --preserve-metadata=entitlements --timestamp=none "$1"
    return
  fi
  for inner in "$1"/PlugIns/*; do
    if [ -d "$inner" ] && [ ! -f "$inner/_CodeSignature/CodeResources" ]; then
      echo "$1: code object is not signed at all" >&2
      echo "In subcomponent: $inner" >&2
      return 1
    fi
  done
  mkdir -p "$1/_CodeSignature"
  {
    printf '<?xml version="1.0" encoding="UTF-8"?>\n<plist version="1.0">\n<dict>\n'
    printf '\t<key>identifier</key>\n\t<string>%s</string>\n' "$(plist_get "$1/Info.plist" CFBundleIdentifier)"
    printf '\t<key>identity</key>\n\t<string>%s</string>\n' "$identity"
    printf '\t<key>nested</key>\n\t<dict>\n'
    for inner in "$1"/PlugIns/*; do
      [ -d "$inner" ] || continue
      seal="$inner/_CodeSignature/CodeResources"
      printf '\t\t<key>PlugIns/%s</key>\n\t\t<string>%s %s</string>\n' "${inner##*/}" \
        "$(plist_get "$seal" identifier)" "$(plist_get "$seal" identity)"
    done
    printf '\t</dict>\n'
    printf '</dict>\n</plist>\n'
  } >"$1/_CodeSignature/CodeResources"
}

sign "$appex"
sign "$app"
echo "embed-broadcast-extension: $appex ($ext_id), signed with $identity"
