#!/usr/bin/env bash
# Signs one Windows executable in place with osslsigncode (Authenticode, SHA-256):
#   scripts/sign-windows.sh <file.exe> [name to print, when the file's own is a temporary one]
# The certificate comes from the environment (README, "Signing the Windows program"):
#   SIGN_PKCS12=<file>          a PKCS#12 file (.pfx/.p12) holding the key and its certificates
#   SIGN_PKCS11_MODULE=<file>   or a hardware token: its PKCS#11 module (.so),
#   SIGN_PKCS11_KEY=<uri>         the key's pkcs11: URI on the token,
#   SIGN_PKCS11_CERT=<file>       the certificate chain (PEM or DER),
#   SIGN_PKCS11_ENGINE=<file>     OpenSSL's pkcs11 engine (default: Debian's libengine-pkcs11-openssl)
#   SIGN_PASSWORD_FILE=<file>   the PKCS#12 password or the token's PIN, read by osslsigncode
#                               itself: never on a command line, never in the log
#   SIGN_TIMESTAMP_URL=<url>    an RFC 3161 time-stamp server (optional; without one a signature
#                               stops being valid when the certificate expires)
# Nothing to sign with: an error (scripts/windows-installer.sh decides whether to sign at all).
set -euo pipefail
file=${1:?file to sign}
[ -f "$file" ] || { echo "sign-windows: $file is missing" >&2; exit 1; }
command -v osslsigncode >/dev/null ||
  { echo "sign-windows: osslsigncode missing (scripts/deps-windows.sh)" >&2; exit 1; }

args=(sign -h sha256 -n "The 젤토 (한투)")
if [ -n "${SIGN_PKCS12:-}" ]; then
  args+=(-pkcs12 "$SIGN_PKCS12")
elif [ -n "${SIGN_PKCS11_MODULE:-}" ]; then
  : "${SIGN_PKCS11_KEY:?the pkcs11: URI of the key on the token}"
  : "${SIGN_PKCS11_CERT:?the certificate chain file}"
  engine=${SIGN_PKCS11_ENGINE:-}
  if [ -z "$engine" ]; then
    engine=$(ls /usr/lib/*/engines-3/pkcs11.so 2>/dev/null | head -n1 || true)
  fi
  [ -n "$engine" ] && args+=(-pkcs11engine "$engine")
  args+=(-pkcs11module "$SIGN_PKCS11_MODULE" -certs "$SIGN_PKCS11_CERT" -key "$SIGN_PKCS11_KEY")
else
  echo "sign-windows: neither SIGN_PKCS12 nor SIGN_PKCS11_MODULE is set" >&2
  exit 1
fi
if [ -n "${SIGN_PASSWORD_FILE:-}" ]; then
  [ -r "$SIGN_PASSWORD_FILE" ] ||
    { echo "sign-windows: cannot read SIGN_PASSWORD_FILE $SIGN_PASSWORD_FILE" >&2; exit 1; }
  args+=(-readpass "$SIGN_PASSWORD_FILE")
fi
[ -n "${SIGN_TIMESTAMP_URL:-}" ] && args+=(-ts "$SIGN_TIMESTAMP_URL")

signed=$file.signing
rm -f "$signed"
# osslsigncode prints what it did and, on failure, why; neither holds the password.
if ! out=$(osslsigncode "${args[@]}" -in "$file" -out "$signed" 2>&1); then
  rm -f "$signed"
  echo "$out" >&2
  echo "sign-windows: signing $file failed" >&2
  exit 1
fi
mv -f "$signed" "$file"
echo "sign-windows: signed ${2:-$(basename "$file")}"
