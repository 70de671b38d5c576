#!/usr/bin/env bash
# Installs the Debian packages that the build and the tests need, when missing.
set -euo pipefail

packages=(
  cmake g++ make pkg-config
  libssl-dev zlib1g-dev libldap-dev libcrypt-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libgdbm-dev
  nginx dnsmasq-base netbase rpcbind
  # The LDAP client's tests run a private slapd; ldapsearch is their reference client.
  slapd ldap-utils
  # The key tests check signatures with the openssl tool.
  openssl
  # The zlib tests compare streams with Python's zlib module.
  python3
  # The fuzz targets: clang with its sanitizer and libFuzzer runtimes.
  clang libclang-rt-14-dev
  # The one-time password tests compare the word forms with otpprint.
  heimdal-clients
  # Only the event loop's benchmark links it, as the yardstick.
  libevent-dev
  # The ISAKMP codec's tests dissect the packets they write.
  tshark
  # Fixtures of the content filters' tests: cabinets, ZIPs and DES-crypt
  # hashes (mkpasswd).
  gcab cabextract zip whois
  # Java class files and JARs for the reply checks' fixtures (javac, jar).
  openjdk-17-jdk-headless
  # Only the HTTP text benchmark links it, as the yardstick of the chunk tracker.
  libhttp-parser-dev
  # The OS-password logon runs over PAM; its tests run a child under
  # pam_wrapper and nss_wrapper with pam_matrix holding the passwords.
  libpam0g-dev libpam-wrapper libnss-wrapper
  # Stored internal passwords are checked against crypt(3).
  libcrypt-dev
  # The subnet routines of the encryption schemes are checked against ipcalc.
  ipcalc
  # The IKE engine's tests run strongSwan's charon as the gateway in a network namespace.
  strongswan-charon strongswan-swanctl libstrongswan-standard-plugins libcharon-extauth-plugins
  libcharon-extra-plugins iproute2
  # The RADIUS client's tests run a private FreeRADIUS; radtest and radclient
  # check its set-up and are the benchmark's yardstick.
  freeradius freeradius-utils
  # Our TACACS+ test server is checked with another client of the protocol.
  libauthen-tacacsplus-perl
  # The HTTP security server's tests send raw requests with socat.
  socat
  # Transparent interception is tested through an nftables redirect in a
  # network namespace.
  nftables
  # The windows are drawn with Qt 6 Widgets; its postEvent is also the window
  # layer's benchmark yardstick. The screen tests run them under Xvfb with
  # openbox and a tray host, clicked and typed into with xdotool.
  qt6-base-dev xvfb openbox trayer xdotool
  # The HTTP security server's forwarding tests: tinyproxy as next proxy, wrk and
  # squid beside it in the proxy benchmark.
  tinyproxy wrk squid
  # The FTP gateway's tests fetch through it from vsftpd and pyftpdlib;
  # squid's FTP gateway is its benchmark's yardstick.
  vsftpd python3-pyftpdlib
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if ((${#missing[@]})); then
  echo "deps: installing ${missing[*]}"
  if [ "$(id -u)" -ne 0 ]; then
    echo "deps: missing packages and not root; install them with: apt-get install ${missing[*]}" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  # tshark's setup would otherwise ask whether to install dumpcap setuid.
  echo "wireshark-common wireshark-common/install-setuid boolean false" | debconf-set-selections
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
