#!/usr/bin/env bash
# Builds the per-user Windows installer with NSIS from what a Windows build folder holds:
#   scripts/windows-installer.sh <build folder>  ->  <build folder>/kelvaro-setup.exe
# The folder must hold run_kelvaro.exe, WebView2Loader.dll beside it, and the WebView2 SDK's
# license text (webview2-sdk/LICENSE.txt, put there by scripts/webview2-sdk.sh). What the
# installer packs is gathered in <build folder>/installer-files/.
#
# Signing (osslsigncode, scripts/sign-windows.sh): with SIGN_PKCS12 or SIGN_PKCS11_MODULE set,
# the program, the uninstaller and the installer are signed with that certificate; in CI
# (CI=true) without them, with a throw-away certificate made here; otherwise nothing is signed,
# and the output says so. Every signature is verified when a CA to verify against is known (CI's
# own, or SIGN_CA_FILE); installer-files/verify-ca.pem is then that CA, for the installer test.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo=$(dirname "$here")
build=${1:?build folder}
build=$(cd "$build" && pwd)

for f in run_kelvaro.exe WebView2Loader.dll webview2-sdk/LICENSE.txt; do
  if [ ! -f "$build/$f" ]; then
    echo "windows-installer: $build/$f is missing (make windows builds it)" >&2
    exit 1
  fi
done
command -v makensis >/dev/null || { echo "windows-installer: makensis missing (scripts/deps-windows.sh)" >&2; exit 1; }

version=$(sed -n 's/^project(kelvaro VERSION \([0-9.]*\).*/\1/p' "$repo/CMakeLists.txt")
publisher=$(sed -n 's/^set(KELVARO_VENDOR "\(.*\)")$/\1/p' "$repo/CMakeLists.txt")
out=$build/kelvaro-setup.exe
files=$build/installer-files
rm -rf "$files"
mkdir -p "$files"
cp "$build/run_kelvaro.exe" "$build/WebView2Loader.dll" "$files/"
cp "$build/webview2-sdk/LICENSE.txt" "$files/WebView2Loader-LICENSE.txt"

# A code-signing certificate of CI's own, valid for two days and trusted by nothing but this
# build's verification: a signing road that breaks fails CI, not the release.
throwaway_certificate() {
  local dir=$build/signing-ci
  rm -rf "$dir"
  mkdir -m 700 "$dir"
  openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=kelvaro CI throw-away CA" \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign" \
    -keyout "$dir/ca.key" -out "$dir/ca.pem" 2>/dev/null
  openssl req -new -newkey rsa:2048 -nodes -subj "/CN=kelvaro CI throw-away signer" \
    -keyout "$dir/signer.key" -out "$dir/signer.csr" 2>/dev/null
  printf '%s\n' "basicConstraints=critical,CA:FALSE" "keyUsage=critical,digitalSignature" \
    "extendedKeyUsage=codeSigning" >"$dir/signer.ext"
  openssl x509 -req -in "$dir/signer.csr" -CA "$dir/ca.pem" -CAkey "$dir/ca.key" \
    -CAcreateserial -days 2 -extfile "$dir/signer.ext" -out "$dir/signer.pem" 2>/dev/null
  (umask 077 && openssl rand -base64 24 >"$dir/password")
  openssl pkcs12 -export -inkey "$dir/signer.key" -in "$dir/signer.pem" -certfile "$dir/ca.pem" \
    -passout "file:$dir/password" -out "$dir/signer.p12"
  rm -f "$dir/ca.key" "$dir/signer.key" "$dir/signer.csr"
  export SIGN_PKCS12=$dir/signer.p12 SIGN_PASSWORD_FILE=$dir/password SIGN_CA_FILE=$dir/ca.pem
  unset SIGN_TIMESTAMP_URL
}

nsis_sign=()
if [ -n "${SIGN_PKCS12:-}" ] || [ -n "${SIGN_PKCS11_MODULE:-}" ]; then
  echo "windows-installer: signing with ${SIGN_PKCS12:-the PKCS#11 token}"
elif [ "${CI:-}" = true ]; then
  throwaway_certificate
  echo "windows-installer: CI: signing with a throw-away certificate"
else
  echo "windows-installer: not signed (no SIGN_PKCS12 or SIGN_PKCS11_MODULE; README, Signing)"
fi
if [ -n "${SIGN_PKCS12:-}" ] || [ -n "${SIGN_PKCS11_MODULE:-}" ]; then
  bash "$here/sign-windows.sh" "$files/run_kelvaro.exe"
  nsis_sign=("-DSIGN_SCRIPT=$here/sign-windows.sh" "-DSIGNED_UNINSTALLER=$files/uninstall.exe")
fi

makensis -V2 -INPUTCHARSET UTF8 -NOCD \
  "-DFILES_DIR=$files" "-DOUT_FILE=$out" "-DVERSION=$version" "-DPUBLISHER=$publisher" \
  "${nsis_sign[@]}" "$repo/installer/kelvaro.nsi"

if [ ${#nsis_sign[@]} -gt 0 ] && [ -n "${SIGN_CA_FILE:-}" ]; then
  for f in "$files/run_kelvaro.exe" "$files/uninstall.exe" "$out"; do
    if ! result=$(osslsigncode verify -CAfile "$SIGN_CA_FILE" -in "$f" 2>&1); then
      echo "$result" >&2
      echo "windows-installer: the signature of $f does not verify" >&2
      exit 1
    fi
  done
  cp "$SIGN_CA_FILE" "$files/verify-ca.pem"
  echo "windows-installer: verified the signatures of run_kelvaro.exe, uninstall.exe and $(basename "$out")"
fi
echo "windows-installer: $out"
