#!/bin/sh
# Runner scheme post-build step: the generated host app has no icon of its own, so one from this tree is put
# into it and named as its primary icon.
set -eu
. "${SRCROOT:?}/Scripts/plist-edit.sh"

app="${TARGET_BUILD_DIR:?}/${PRODUCT_NAME:?}-Runner.app"
plist_xml "$app/Info.plist"
cp "$SRCROOT/WebDriverAgentRunner/Assets/RunnerIcon.png" "$app/RunnerIcon60x60@2x.png"
plist_put "$app/Info.plist" CFBundleIcons "$(printf '%s\n' \
  '	<dict>' \
  '		<key>CFBundlePrimaryIcon</key>' \
  '		<dict>' \
  '			<key>CFBundleIconFiles</key>' \
  '			<array>' \
  '				<string>RunnerIcon60x60</string>' \
  '			</array>' \
  '		</dict>' \
  '	</dict>')"
echo "embed-runner-icon: $app/RunnerIcon60x60@2x.png"
