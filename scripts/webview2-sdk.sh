#!/usr/bin/env bash
# Restores the pinned WebView2 SDK (NuGet package Microsoft.Web.WebView2) into a build folder:
#   scripts/webview2-sdk.sh <build folder>   ->  <build folder>/webview2-sdk/{include,x64}
# Through the dotnet CLI only (a throw-away project with one PackageReference, `dotnet restore`),
# so the package comes from whatever package source the machine's NuGet configuration names;
# nothing here names one. The package must match the pinned SHA-512 before anything of it is
# used; nothing of it is committed. Idempotent.
set -euo pipefail
VERSION=1.0.4314.35
SHA512_BASE64='cOaiVqP3BmQHMnxGpZzANM22tUXgycrisyJHjIGNzIaMsm8iXj7Kx+ceYg+RbYwJtzT009qfcFTocvVLY+ekMw=='

build=${1:?build folder}
mkdir -p "$build"
build=$(cd "$build" && pwd)
out=$build/webview2-sdk
stamp=$out/.version
if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$VERSION" ]; then exit 0; fi

work=$build/webview2-restore
rm -rf "$work" "$out"
mkdir -p "$work"
nupkg=$work/microsoft.web.webview2.$VERSION.nupkg
if ! command -v dotnet >/dev/null 2>&1; then
  echo "webview2-sdk: the dotnet CLI (the .NET SDK) is needed to restore Microsoft.Web.WebView2" >&2
  exit 1
fi
cat >"$work/restore.csproj" <<PROJ
<Project Sdk="Microsoft.NET.Sdk">
  <PropertyGroup><TargetFramework>netstandard2.0</TargetFramework></PropertyGroup>
  <ItemGroup><PackageReference Include="Microsoft.Web.WebView2" Version="$VERSION" /></ItemGroup>
</Project>
PROJ
DOTNET_CLI_TELEMETRY_OPTOUT=1 DOTNET_NOLOGO=1 \
  dotnet restore "$work/restore.csproj" --packages "$work/packages" >"$work/restore.log" 2>&1 ||
  { cat "$work/restore.log" >&2; echo "webview2-sdk: dotnet restore failed" >&2; exit 1; }
cp "$work/packages/microsoft.web.webview2/$VERSION/microsoft.web.webview2.$VERSION.nupkg" "$nupkg"
actual=$(openssl dgst -sha512 -binary "$nupkg" | base64 -w0)
if [ "$actual" != "$SHA512_BASE64" ]; then
  echo "webview2-sdk: Microsoft.Web.WebView2 $VERSION does not match its pinned SHA-512" >&2
  exit 1
fi
mkdir -p "$work/unpacked" "$out"
unzip -q -o "$nupkg" 'build/native/include/*' 'build/native/x64/WebView2Loader.dll' \
  'LICENSE.txt' -d "$work/unpacked"
cp -r "$work/unpacked/build/native/include" "$out/include"
mkdir -p "$out/x64"
cp "$work/unpacked/build/native/x64/WebView2Loader.dll" "$out/x64/"
cp "$work/unpacked/LICENSE.txt" "$out/"
rm -rf "$work"
echo "$VERSION" >"$stamp"
echo "webview2-sdk: Microsoft.Web.WebView2 $VERSION in $out"
