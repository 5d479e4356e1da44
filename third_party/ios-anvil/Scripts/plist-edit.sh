# Property-list edits with POSIX tools, sourced by the post-build steps. They work on XML plists written one
# element per line, as the build writes the products' Info.plists; where plutil exists a binary plist is turned
# into XML first.

# plist_xml FILE: fails when FILE is missing; otherwise leaves it in XML form.
plist_xml() {
  if [ ! -f "$1" ]; then
    echo "error: no property list at $1" >&2
    return 1
  fi
  if command -v plutil >/dev/null 2>&1; then plutil -convert xml1 "$1"; fi
}

# plist_get FILE KEY: the string value of the top-level KEY (empty when absent).
plist_get() {
  awk -v key="<key>$2</key>" '
    { t = $0; gsub(/^[ \t]+|[ \t]+$/, "", t) }
    take { sub(/^<string>/, "", t); sub(/<\/string>$/, "", t); print t; exit }
    depth == 1 && t == key { take = 1 }
    t ~ /^<(dict|array)>$/ { depth++ }
    t ~ /^<\/(dict|array)>$/ { depth-- }
  ' "$1"
}

# plist_delete FILE KEY: removes the top-level KEY with its value (a single line, or a dict/array block).
plist_delete() {
  awk -v key="<key>$2</key>" '
    { t = $0; gsub(/^[ \t]+|[ \t]+$/, "", t) }
    skip {
      if (t ~ /^<(dict|array)>$/) level++
      else if (t ~ /^<\/(dict|array)>$/) level--
      if (level == 0) skip = 0
      next
    }
    depth == 1 && t == key { skip = 1; level = 0; next }
    t ~ /^<(dict|array)>$/ { depth++ }
    t ~ /^<\/(dict|array)>$/ { depth-- }
    { print }
  ' "$1" >"$1.edit" && mv "$1.edit" "$1"
}

# plist_put FILE KEY VALUE-XML: sets the top-level KEY to VALUE-XML (lines of XML), replacing an earlier value.
plist_put() {
  plist_delete "$1" "$2"
  PLIST_ENTRY="$(printf '\t<key>%s</key>\n%s' "$2" "$3")" awk '
    NR == FNR { if ($0 ~ /^[ \t]*<\/dict>[ \t]*$/) last = FNR; next }
    FNR == last { print ENVIRON["PLIST_ENTRY"] }
    { print }
  ' "$1" "$1" >"$1.edit" && mv "$1.edit" "$1"
}

# plist_set_string FILE KEY TEXT
plist_set_string() {
  plist_put "$1" "$2" "$(printf '\t<string>%s</string>' "$(printf '%s' "$3" | sed 's/&/\&amp;/g; s/</\&lt;/g; s/>/\&gt;/g')")"
}

# plist_set_bool FILE KEY true|false
plist_set_bool() {
  plist_put "$1" "$2" "$(printf '\t<%s/>' "$3")"
}
