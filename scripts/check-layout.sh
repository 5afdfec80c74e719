#!/usr/bin/env bash
# Checks the rules of the source tree's layout (README, "Layout"), so that a file put in the
# wrong place or an include that runs the wrong way fails the tests instead of eroding the
# layout unnoticed:
#   - every source file sits in a subsystem's folder: base, relay, approval, http, window
#     (window/gtk and window/webview2 for the engines) or shell; none at the top of src/kelvaro;
#   - includes run one way: base <- relay, approval <- http <- window <- shell (relay and
#     approval include neither each other nor anything after them);
#   - POSIX and Windows system headers appear only in *_linux.* and *_windows.* files and in
#     the WebView2 backend's folder;
#   - every *_linux.cpp and *_windows.cpp sits beside the header of its stem (the single-file
#     Boost sources excepted).
# Usage: check-layout.sh [source folder]. Prints each breach and exits 1 when there is one.
set -euo pipefail
root=${1:-$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)}
src=$root/src/kelvaro
[ -d "$src" ] || { echo "no $src" >&2; exit 2; }

# The rank of each subsystem: a file may include its own subsystem and those of lower rank.
rank() {
  case $1 in
    base) echo 0 ;;
    relay | approval) echo 1 ;;
    http) echo 2 ;;
    window) echo 3 ;;
    shell) echo 4 ;;
    *) echo -1 ;;
  esac
}

# Headers of the operating systems (POSIX, Linux, Win32); library headers are not counted.
system_header='^(unistd|fcntl|pwd|grp|poll|pthread|signal|dlfcn|termios|syslog|errno|netdb|ifaddrs|windows|winsock2|ws2tcpip|iphlpapi|dpapi|wincrypt|winhttp|winbase|winuser|winerror|shlobj|shellapi|objbase|combaseapi|knownfolders|io|direct|process|psapi|tlhelp32|aclapi|sddl|userenv|wtsapi32)\.h$|^(sys|netinet|arpa|linux|net)/'

breaches=()
while IFS= read -r -d '' file; do
  rel=${file#"$src"/}
  sub=${rel%%/*}
  if [ "$sub" = "$rel" ] || [ "$(rank "$sub")" -lt 0 ]; then
    breaches+=("$rel: not in a subsystem's folder (base, relay, approval, http, window, shell)")
    continue
  fi
  mine=$(rank "$sub")
  name=$(basename "$rel")
  stem=${name%.*}
  platform_file=false
  case $stem in *_linux | *_windows) platform_file=true ;; esac
  case $rel in window/webview2/*) platform_file=true ;; esac

  while IFS= read -r line; do
    if [[ $line =~ ^[[:space:]]*#[[:space:]]*include[[:space:]]*\"kelvaro/([a-z0-9_]+)/ ]]; then
      target=${BASH_REMATCH[1]}
      theirs=$(rank "$target")
      if [ "$theirs" -lt 0 ]; then
        breaches+=("$rel: includes kelvaro/$target/, which is no subsystem")
      elif [ "$target" != "$sub" ] && [ "$theirs" -ge "$mine" ]; then
        breaches+=("$rel: $sub includes $target, which comes after it or beside it")
      fi
    elif [[ $line =~ ^[[:space:]]*#[[:space:]]*include[[:space:]]*\<([^>]+)\> ]]; then
      header=${BASH_REMATCH[1]}
      if [ "$platform_file" = false ] && [[ ${header,,} =~ $system_header ]]; then
        breaches+=("$rel: system header <$header> outside a _linux/_windows file")
      fi
    fi
  done < "$file"

  if [[ $name =~ ^(.+)_(linux|windows)\.cpp$ ]] && [[ $name != boost_sources_* ]]; then
    header="$(dirname "$file")/${BASH_REMATCH[1]}.hpp"
    [ -f "$header" ] || breaches+=("$rel: no ${BASH_REMATCH[1]}.hpp beside it")
  fi
done < <(find "$src" -type f \( -name '*.cpp' -o -name '*.hpp' -o -name '*.h' \) -print0 | sort -z)

if [ ${#breaches[@]} -gt 0 ]; then
  printf '%s\n' "${breaches[@]}"
  echo "layout: ${#breaches[@]} breach(es) of the source layout's rules (README, \"Layout\")" >&2
  exit 1
fi
echo "layout: the source tree keeps its rules"
