#!/bin/sh
# Runner scheme post-build step: opens the runner's Documents to Finder and the Files app (the runner leaves its
# logs and captures there) and gives the host app a name people recognise on the home screen.
set -eu
. "${SRCROOT:?}/Scripts/plist-edit.sh"

plist="${TARGET_BUILD_DIR:?}/${PRODUCT_NAME:?}-Runner.app/Info.plist"
plist_xml "$plist"
plist_set_bool "$plist" UIFileSharingEnabled true
plist_set_bool "$plist" LSSupportsOpeningDocumentsInPlace true
plist_set_string "$plist" CFBundleDisplayName "WebDriverAgent"
echo "enable-runner-file-sharing: $plist"
