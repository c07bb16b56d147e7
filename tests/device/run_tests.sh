#!/bin/sh
# The device scripts (device/sbin) against real table, setting, log and sysfs-like files in a
# temporary directory, with every path moved there through the scripts' environment variables.
#   run_tests.sh dash        the scripts under dash, with host tools
#   run_tests.sh busybox     the scripts under "busybox sh", with only BusyBox applets on PATH
#   run_tests.sh shellcheck  "shellcheck -s sh" on every script
#   run_tests.sh             all three
# In the shell runs PATH holds only the commands the scripts may use (and, where a test wants it,
# a fake gpioset that records its arguments), so nothing touches this machine's GPIO lines.
# Prints one line per check and "N passed, N failed"; exits 1 on a failure, and 77 (ctest's skip)
# when a part's tool is missing.

here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
sbin=$top/device/sbin
shipped_conf=$top/device/conf
nl='
'
passed=0
failed=0

# The external commands the scripts may call; every other one is a shell built-in.
script_tools="awk cp date head mkdir mv rm rmdir sleep sync wc"

# $1 on one line: a newline in it shown as \n.
visible() {
  case $1 in
    *"$nl"*) printf '%s.' "$1" | awk '{ s = s (NR > 1 ? "\\n" : "") $0 } END { print substr(s, 1, length(s) - 1) }' ;;
    *) printf '%s\n' "$1" ;;
  esac
}

ok() {
  passed=$((passed + 1))
  printf 'ok   %s\n' "$(visible "$1")"
}

not_ok() {
  failed=$((failed + 1))
  printf 'FAIL %s\n' "$(visible "$1")"
  shift
  for detail; do printf '     %s\n' "$detail"; done
}

# expect NAME EXPECTED ACTUAL
expect() {
  if [ "$2" = "$3" ]; then ok "$1"; else not_ok "$1" "expected: [$2]" "actual:   [$3]"; fi
}

# expect_true NAME COMMAND...: COMMAND succeeds.
expect_true() {
  name=$1
  shift
  if "$@"; then ok "$name"; else not_ok "$name" "not true: $*"; fi
}

file_text() {
  if [ -f "$1" ]; then cat "$1"; else echo "<no file $1>"; fi
}

last_line() {
  if [ -f "$1" ]; then tail -n 1 "$1"; else echo "<no file $1>"; fi
}

# Holds when file $1 has a line matching the extended regular expression $2.
has_line() {
  [ -f "$1" ] && grep -Eq -e "$2" "$1"
}

count_lines() {
  if [ -f "$1" ]; then grep -Ec -e "$2" "$1"; else echo 0; fi
}

# wait_for FILE REGEX: waits up to 3 s for a matching line.
wait_for() {
  tries=0
  while ! has_line "$1" "$2"; do
    tries=$((tries + 1))
    [ "$tries" -le 60 ] || return 1
    sleep 0.05
  done
}

# --- The device tree and the shell under test ---------------------------------------------------

# A fresh device tree: conf with the shipped defaults, empty log, run, sysfs and panel directories.
fresh() {
  rm -rf "$dev"
  mkdir -p "$dev/conf" "$dev/log" "$dev/run" "$dev/sysfs" "$dev/panel" "$dev/cwd"
  cp -R "$shipped_conf/defaults" "$dev/conf/defaults"
  fake_version=
  fake_hold=0
}

# Runs COMMAND... with only the scripts' variables and PATH, from a scratch working directory.
in_device_env() {
  (
    cd "$dev/cwd" || exit 99
    env -i PATH="$path" HOME="$dev" \
      RFID_CONF_DIR="$dev/conf" RFID_LOG_DIR="$dev/log" RFID_RUN_DIR="$dev/run" \
      RFID_SBIN_DIR="$sbin" RFID_GPIO_SYSFS="$dev/sysfs" KV610_CONF_DIR="$dev/panel" \
      GPIOSET_RECORD="$dev/gpioset.record" FAKE_GPIOSET_VERSION="$fake_version" \
      FAKE_GPIOSET_HOLD="$fake_hold" "$@"
  )
}

# sh_run ARGS...: the shell under test with ARGS.
sh_run() {
  if [ "$kind" = busybox ]; then
    in_device_env "$busybox" sh "$@"
  else
    in_device_env "$dash" "$@"
  fi
}

# run SCRIPT ARGS...: runs a device script; sets out, err (texts) and rc.
run() {
  script=$1
  shift
  sh_run "$sbin/$script" "$@" > "$work/out" 2> "$work/err"
  rc=$?
  out=$(cat "$work/out")
  err=$(cat "$work/err")
}

# A stand-in for libgpiod's gpioset on PATH: answers --version with $FAKE_GPIOSET_VERSION and
# records "begin ARGS" and "end ARGS" around each call, holding a line set to 1 for
# $FAKE_GPIOSET_HOLD seconds.
use_fake_gpioset() {
  fake_version=$1
  path=$fakebin:$tools
}

no_gpioset() {
  path=$tools
}

make_fake_gpioset() {
  mkdir -p "$fakebin"
  cat > "$fakebin/gpioset" <<'EOF'
#!/bin/sh
case $1 in --version | -v) echo "$FAKE_GPIOSET_VERSION"; exit 0 ;; esac
echo "begin $*" >> "$GPIOSET_RECORD"
case $* in *=1) [ "$FAKE_GPIOSET_HOLD" = 0 ] || sleep "$FAKE_GPIOSET_HOLD" ;; esac
echo "end $*" >> "$GPIOSET_RECORD"
EOF
  chmod 755 "$fakebin/gpioset"
}

# --- CheckCard.sh ---------------------------------------------------------------------------------

test_check_card() {
  fresh
  run CheckCard.sh 0022311268
  expect "CheckCard: no table file answers Error" "Error: no card table 1" "$out $rc"

  # As rfidd saves it: slots 0 up to the highest one used, ten digits or an empty line each.
  printf '0000100001\n\n\n\n\n0022311268\n\n6553565535\n' > "$dev/conf/rfid_auth"
  while read -r code want want_rc; do
    run CheckCard.sh "$code"
    expect "CheckCard: rfidd's table, $code" "$want $want_rc" "$out $rc"
  done <<EOF
0022311268 5:0022311268 0
0000100001 0:0000100001 0
6553565535 7:6553565535 0
0000000000 Error: unknown card 1
EOF

  # Lines as rfidd loads them: CR-LF; 11 characters count by their first ten; 12 or more leave
  # the slot empty and the following lines keep their numbers; the first of two equal lines; a
  # last line without its newline.
  printf '0022311268\r\n11111111112\n222222222233\n 3333333333\n2222222222\n0022311268\n4444444444' \
    > "$dev/conf/rfid_auth"
  while read -r code want want_rc; do
    run CheckCard.sh "$code"
    expect "CheckCard: table read as rfidd loads it, $code" "$want $want_rc" "$out $rc"
  done <<EOF
0022311268 0:0022311268 0
1111111111 1:1111111111 0
2222222222 4:2222222222 0
3333333333 Error: unknown card 1
4444444444 6:4444444444 0
EOF

  # The last slot is 9999; rfidd reads no further line.
  awk 'BEGIN { for (i = 0; i < 9999; i++) print ""; print "1234567890"; print "9876543210" }' \
    > "$dev/conf/rfid_auth"
  run CheckCard.sh 1234567890
  expect "CheckCard: slot 9999" "9999:1234567890 0" "$out $rc"
  run CheckCard.sh 9876543210
  expect "CheckCard: line 10001 is no slot" "Error: unknown card 1" "$out $rc"

  : > "$dev/conf/rfid_auth"
  run CheckCard.sh 0022311268
  expect "CheckCard: empty table" "Error: unknown card 1" "$out $rc"
  rm -f "$dev/conf/rfid_auth"
  mkdir "$dev/conf/rfid_auth"
  run CheckCard.sh 0022311268
  expect "CheckCard: table that is a directory" "Error: no card table 1" "$out $rc"
  rmdir "$dev/conf/rfid_auth"

  # The command line rfidd gives the shell.
  printf '\n\n\n\n\n0022311268\n' > "$dev/conf/rfid_auth"
  if [ "$kind" = busybox ]; then shell="$busybox sh"; else shell=$dash; fi
  out=$(sh_run -c "$shell $sbin/CheckCard.sh \"0022311268\"")
  expect "CheckCard: run as rfidd runs it" "5:0022311268" "$out"
}

# hostile_card LABEL ARGS...: CheckCard.sh refuses the arguments with one "Error" line, exit 2.
hostile_card() {
  label=$1
  shift
  run CheckCard.sh "$@"
  case $out in
    Error*"$nl"* | *"$nl"*Error*) not_ok "CheckCard: hostile argument $label" "more than one line: [$out]" ;;
    Error*)
      if [ "$rc" -eq 2 ]; then
        ok "CheckCard: hostile argument $label"
      else
        not_ok "CheckCard: hostile argument $label" "exit status $rc, expected 2"
      fi ;;
    *) not_ok "CheckCard: hostile argument $label" "answer: [$out]" ;;
  esac
}

test_check_card_hostile() {
  fresh
  printf '\n\n\n\n\n0022311268\n' > "$dev/conf/rfid_auth"
  # A glob that the script expanded would find this name and match the card.
  : > "$dev/cwd/0022311268"
  long=$(awk 'BEGIN { for (i = 0; i < 500; i++) printf "0022311268" }')
  cr=$(printf '\r')
  hostile_card "none"
  hostile_card "two codes" 0022311268 0022311268
  hostile_card "empty" ""
  hostile_card "space" " "
  hostile_card "trailing space" "0022311268 "
  hostile_card "leading space" " 0022311268"
  hostile_card "double quotes" '"0022311268"'
  hostile_card "single quotes" "'0022311268'"
  hostile_card "command substitution" "\$(touch $dev/pwned-subst)"
  hostile_card "backquotes" "\`touch $dev/pwned-backquote\`"
  hostile_card "semicolon" ";touch pwned-semicolon"
  hostile_card "code then semicolon" "0022311268;touch pwned-after"
  hostile_card "code then &&" "0022311268 && touch pwned-and"
  hostile_card "pipe" "0022311268|touch pwned-pipe"
  hostile_card "newline then command" "0022311268${nl}touch pwned-newline"
  hostile_card "code then newline" "0022311268$nl"
  hostile_card "newline then code" "${nl}0022311268"
  hostile_card "code then CR" "0022311268$cr"
  hostile_card "glob ??????????" "??????????"
  hostile_card "glob *" "*"
  hostile_card "glob [0-9]*" "[0-9]*"
  hostile_card "option -e" "-e"
  hostile_card "option -f" "-f"
  hostile_card "option --" "--"
  hostile_card "dash and nine digits" "-022311268"
  hostile_card "plus and nine digits" "+022311268"
  hostile_card "hexadecimal" "0x00DF2C04"
  hostile_card "nine digits" "002231126"
  hostile_card "eleven digits" "00223112680"
  hostile_card "letter" "002231126a"
  hostile_card "full-width digits" "０１２３４５６７８９"
  hostile_card "5000 digits" "$long"
  pwned=$(find "$dev" -name 'pwned*')
  expect "CheckCard: no hostile argument ran a command" "" "$pwned"
}

# --- RFIDControl.sh -------------------------------------------------------------------------------

test_rfid_control() {
  fresh
  run RFIDControl.sh CHECK
  expect "RFIDControl: no setting file is ENABLE" "ENABLE 0" "$out $rc"

  while IFS='|' read -r want content; do
    printf '%b' "$content" > "$dev/conf/rfid_control"
    run RFIDControl.sh CHECK
    expect "RFIDControl: CHECK of [$content]" "$want 0" "$out $rc"
  done <<'EOF'
DISABLE|DISABLE\n
DISABLE|DISABLE\r\n
DISABLE|DISABLE
DISABLE|DISABLE  # off while the hall is painted\n
ENABLE|ENABLE\n
ENABLE|disable\n
ENABLE|DISABLED\n
ENABLE| DISABLE\n
ENABLE|\nDISABLE\n
ENABLE|garbage\n
ENABLE|
EOF
  rm -f "$dev/conf/rfid_control"
  mkdir "$dev/conf/rfid_control"
  run RFIDControl.sh CHECK
  expect "RFIDControl: a directory for a setting is ENABLE" "ENABLE 0" "$out $rc"
  rmdir "$dev/conf/rfid_control"

  run RFIDControl.sh DISABLE
  expect "RFIDControl: DISABLE answers" "DISABLE 0" "$out $rc"
  expect "RFIDControl: DISABLE writes the word" "DISABLE" "$(file_text "$dev/conf/rfid_control")"
  run RFIDControl.sh CHECK
  expect "RFIDControl: CHECK after DISABLE" "DISABLE" "$out"
  run RFIDControl.sh ENABLE
  run RFIDControl.sh CHECK
  expect "RFIDControl: CHECK after ENABLE" "ENABLE" "$out"
  expect "RFIDControl: no temporary file left" "$dev/conf/rfid_control" \
    "$(find "$dev/conf" -path "$dev/conf/defaults" -prune -o -type f -print)"

  printf 'DISABLE\n' > "$dev/conf/rfid_control"
  for bad in "" check enable "CHECK$nl" "-e" "\$(touch $dev/pwned)" ";touch pwned" "ENABLE DISABLE"; do
    run RFIDControl.sh "$bad"
    expect "RFIDControl: usage error for [$bad]" "2 [] yes" "$rc [$out] $([ -n "$err" ] && echo yes)"
  done
  run RFIDControl.sh
  expect "RFIDControl: usage error without argument" "2 []" "$rc [$out]"
  run RFIDControl.sh ENABLE extra
  expect "RFIDControl: usage error with two arguments" "2 []" "$rc [$out]"
  expect "RFIDControl: usage errors leave the setting" "DISABLE" "$(file_text "$dev/conf/rfid_control")"
  expect "RFIDControl: no hostile argument ran a command" "" "$(find "$dev" -name 'pwned*')"

  rm -rf "$dev/conf"
  run RFIDControl.sh ENABLE
  expect "RFIDControl: unwritable setting is exit 1, a message on stderr" "1 [] yes" \
    "$rc [$out] $([ -n "$err" ] && echo yes)"
}

# --- rfid_short.sh and log_line.sh ---------------------------------------------------------------

stamp='[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}'

# fill FILE CHAR BYTES
fill() {
  head -c "$3" /dev/zero | tr '\0' "$2" > "$1"
}

size_of() {
  if [ -f "$1" ]; then wc -c < "$1" | tr -d ' '; else echo none; fi
}

test_rfid_short() {
  fresh
  rm -rf "$dev/log"
  run rfid_short.sh 0022311268
  expect "rfid_short: exit 0, nothing printed" "0 [] []" "$rc [$out] [$err]"
  expect "rfid_short: one time-stamped line in a new log" "1 1" \
    "$(wc -l < "$dev/log/access.log" | tr -d ' ') $(count_lines "$dev/log/access.log" "^$stamp card 0022311268\$")"
  expect "rfid_short: no buzzer without a line" "<no file $dev/gpioset.record>" "$(file_text "$dev/gpioset.record")"

  for bad in "" "\$(touch $dev/pwned)" ";touch pwned" "-e" "0022311268$nl" "0022311268 ;touch pwned"; do
    run rfid_short.sh "$bad"
    expect "rfid_short: bad argument [$bad] logged as invalid" "2 card <invalid>" \
      "$rc $(last_line "$dev/log/access.log" | sed -E "s/^$stamp //")"
  done
  run rfid_short.sh 0022311268 0022311268
  expect "rfid_short: two arguments are invalid" "2" "$rc"
  expect "rfid_short: no bad argument reached the log or ran" "0 " \
    "$(count_lines "$dev/log/access.log" 'touch|pwned') $(find "$dev" -name 'pwned*')"

  # Rotation: a log that has reached 64 KiB moves to .1 before the next line; two generations.
  fill "$dev/log/access.log" a 65535
  run rfid_short.sh 0022311268
  expect "rfid_short: below 64 KiB the log grows" "none 65571" \
    "$(size_of "$dev/log/access.log.1") $(size_of "$dev/log/access.log")"
  fill "$dev/log/access.log" a 65536
  run rfid_short.sh 0022311268
  expect "rfid_short: at 64 KiB the log is rotated" "65536 1" \
    "$(size_of "$dev/log/access.log.1") $(wc -l < "$dev/log/access.log" | tr -d ' ')"
  fill "$dev/log/access.log" b 65536
  run rfid_short.sh 0022311268
  fill "$dev/log/access.log" c 65536
  run rfid_short.sh 0022311268
  expect "rfid_short: two generations kept, the oldest dropped" "c b none" \
    "$(head -c 1 "$dev/log/access.log.1") $(head -c 1 "$dev/log/access.log.2") $(size_of "$dev/log/access.log.3")"

  # The buzzer, through gpioset v1, in the background.
  fresh
  use_fake_gpioset "gpioset (libgpiod) v1.6.3"
  fake_hold=0.5
  printf 'GPIO_METHOD=gpiod\nGPIO_CHIP=gpiochip1\nBUZZER_GPIO=5\nBUZZER_PULSE_MS=50\n' > "$dev/conf/gpio.conf"
  run rfid_short.sh 0022311268
  expect "rfid_short: returns before the buzzer has finished" "0 0" \
    "$rc $(count_lines "$dev/gpioset.record" '^end .*=1$')"
  wait_for "$dev/gpioset.record" '^end gpiochip1 5=0$'
  expect "rfid_short: buzzer pulse through gpioset" \
    "begin --mode=time --sec=0 --usec=50000 gpiochip1 5=1${nl}end --mode=time --sec=0 --usec=50000 gpiochip1 5=1${nl}begin gpiochip1 5=0${nl}end gpiochip1 5=0" \
    "$(file_text "$dev/gpioset.record")"
  rm -f "$dev/gpioset.record"
  run rfid_short.sh "-e"
  sleep 0.2
  expect "rfid_short: no buzzer for a bad argument" "<no file $dev/gpioset.record>" "$(file_text "$dev/gpioset.record")"
  no_gpioset
}

# --- relay.sh and gpio_pulse.sh --------------------------------------------------------------------

# relay_case LABEL GPIO.CONF-TEXT EXPECTED-RECORD EXPECTED-LOG-TEXT EXPECTED-STATUS
relay_case() {
  rm -f "$dev/gpioset.record" "$dev/log/relay.log"
  printf '%b' "$2" > "$dev/conf/gpio.conf"
  run relay.sh
  expect "relay: $1" "$5 [] [] $4${nl}$3" \
    "$rc [$out] [$err] $(last_line "$dev/log/relay.log" | sed -E "s/^$stamp //")${nl}$(file_text "$dev/gpioset.record")"
}

test_relay() {
  fresh
  no_gpioset
  rm -f "$dev/conf/gpio.conf"
  run relay.sh
  expect "relay: without gpio.conf it logs what it would have done" \
    "0 [] [] relay pulse 1000 ms (no GPIO configured)" \
    "$rc [$out] [$err] $(last_line "$dev/log/relay.log" | sed -E "s/^$stamp //")"
  cp "$shipped_conf/defaults/gpio.conf" "$dev/conf/gpio.conf"
  run relay.sh
  expect "relay: the shipped gpio.conf configures no line" "0 relay pulse 1000 ms (no GPIO configured)" \
    "$rc $(last_line "$dev/log/relay.log" | sed -E "s/^$stamp //")"
  expect "relay: lock released" "" "$(ls -A "$dev/run")"

  none="<no file $dev/gpioset.record>"
  use_fake_gpioset "gpioset (libgpiod) v1.6.3"
  relay_case "gpioset v1" 'GPIO_METHOD=gpiod\nRELAY_GPIO=17\nRELAY_PULSE_MS=1500\n' \
    "begin --mode=time --sec=1 --usec=500000 gpiochip0 17=1${nl}end --mode=time --sec=1 --usec=500000 gpiochip0 17=1${nl}begin gpiochip0 17=0${nl}end gpiochip0 17=0" \
    "relay pulse 1500 ms on gpiochip0 line 17 (gpioset v1)" 0
  relay_case "auto picks gpioset when installed; default time" 'RELAY_GPIO=17\n' \
    "begin --mode=time --sec=1 --usec=0 gpiochip0 17=1${nl}end --mode=time --sec=1 --usec=0 gpiochip0 17=1${nl}begin gpiochip0 17=0${nl}end gpiochip0 17=0" \
    "relay pulse 1000 ms on gpiochip0 line 17 (gpioset v1)" 0
  relay_case "remarks, CR-LF and leading zeros in gpio.conf" \
    '# door\r\nGPIO_CHIP=gpiochip2 \r\nRELAY_GPIO=017   # the strike\r\nRELAY_PULSE_MS=0250\r\n' \
    "begin --mode=time --sec=0 --usec=250000 gpiochip2 17=1${nl}end --mode=time --sec=0 --usec=250000 gpiochip2 17=1${nl}begin gpiochip2 17=0${nl}end gpiochip2 17=0" \
    "relay pulse 250 ms on gpiochip2 line 17 (gpioset v1)" 0
  use_fake_gpioset "gpioset v2.1"
  relay_case "gpioset v2, active low" 'RELAY_GPIO=17\nRELAY_PULSE_MS=1500\nRELAY_ACTIVE_LOW=1\n' \
    "begin -l -c gpiochip0 -t 1500ms,0 17=1${nl}end -l -c gpiochip0 -t 1500ms,0 17=1" \
    "relay pulse 1500 ms on gpiochip0 line 17 (gpioset v2)" 0

  for setting in 'RELAY_PULSE_MS=0' 'RELAY_PULSE_MS=60001' 'RELAY_PULSE_MS=1s' 'RELAY_ACTIVE_LOW=yes' \
    'GPIO_METHOD=gpio' 'GPIO_CHIP=-x' 'GPIO_CHIP=chip;touch pwned' 'RELAY_GPIO=17;touch pwned' \
    "RELAY_GPIO=\$(touch $dev/pwned)" 'RELAY_GPIO=123456'; do
    rm -f "$dev/gpioset.record"
    printf 'RELAY_GPIO=17\n%s\n' "$setting" > "$dev/conf/gpio.conf"
    run relay.sh
    expect "relay: bad setting [$setting] is refused" "1 relay pulse failed $none" \
      "$rc $(last_line "$dev/log/relay.log" | sed -E "s/^$stamp //; s/:.*//") $(file_text "$dev/gpioset.record")"
  done
  expect "relay: no setting ran a command" "" "$(find "$dev" -name 'pwned*')"
  # That last one printed the error from gpio.conf, not one from gpioset; a failing gpioset:
  printf 'RELAY_GPIO=17\n' > "$dev/conf/gpio.conf"
  cat > "$fakebin/gpioset" <<'EOF'
#!/bin/sh
case $1 in --version) echo "gpioset (libgpiod) v1.6.3" ;; *) echo "gpioset: error setting the GPIO line values: Device or resource busy" >&2; exit 1 ;; esac
EOF
  run relay.sh
  expect "relay: a failing gpioset is logged" \
    "1 relay pulse failed: gpioset failed on gpiochip0 line 17: gpioset: error setting the GPIO line values: Device or resource busy" \
    "$rc $(last_line "$dev/log/relay.log" | sed -E "s/^$stamp //")"
  make_fake_gpioset
}

# A value file that records every write: a FIFO read over and over in the background, until
# stop_value_recorder.
value_recorder() {
  fifo=$1/value
  mkfifo "$fifo"
  rm -f "$dev/values.stop"
  (while [ ! -e "$dev/values.stop" ]; do cat "$fifo" >> "$dev/values"; done) \
    < /dev/null > /dev/null 2>&1 &
  recorder=$!
}

stop_value_recorder() {
  : > "$dev/values.stop"
  # Opening the FIFO for reading and writing never blocks, and ends a reader waiting for a writer.
  while kill -0 "$recorder" 2>/dev/null; do
    : <> "$fifo"
    sleep 0.02
  done
  wait "$recorder"
}

test_relay_sysfs() {
  fresh
  no_gpioset
  gpio=$dev/sysfs/gpio17
  mkdir -p "$gpio"
  echo in > "$gpio/direction"
  echo 0 > "$gpio/active_low"
  value_recorder "$gpio"
  printf 'RELAY_GPIO=17\nRELAY_PULSE_MS=50\n' > "$dev/conf/gpio.conf"
  run relay.sh
  expect "relay: sysfs when no gpioset is installed" "0 relay pulse 50 ms on GPIO 17 (sysfs)" \
    "$rc $(last_line "$dev/log/relay.log" | sed -E "s/^$stamp //")"
  expect "relay: sysfs line made an output, low first, then 1 and 0" "low 0 1${nl}0" \
    "$(cat "$gpio/direction") $(cat "$gpio/active_low") $(file_text "$dev/values")"

  # Emptied, not removed: the next reader has its output open already.
  : > "$dev/values"
  echo in > "$gpio/direction"
  printf 'GPIO_METHOD=sysfs\nRELAY_GPIO=17\nRELAY_PULSE_MS=50\nRELAY_ACTIVE_LOW=1\n' > "$dev/conf/gpio.conf"
  run relay.sh
  expect "relay: sysfs active low starts high (inactive), then 1 and 0" "0 high 1 1${nl}0" \
    "$rc $(cat "$gpio/direction") $(cat "$gpio/active_low") $(file_text "$dev/values")"
  stop_value_recorder

  # Not exported yet: the script writes the number to export; a stand-in kernel makes the files.
  rm -rf "$gpio" "$dev/values"
  : > "$dev/sysfs/export"
  (
    tries=0
    while [ ! -s "$dev/sysfs/export" ] && [ "$tries" -lt 100 ]; do sleep 0.02; tries=$((tries + 1)); done
    mkdir -p "$dev/sysfs/gpio17.new"
    echo in > "$dev/sysfs/gpio17.new/direction"
    echo 0 > "$dev/sysfs/gpio17.new/value"
    mv "$dev/sysfs/gpio17.new" "$gpio"
  ) &
  kernel=$!
  printf 'GPIO_METHOD=sysfs\nRELAY_GPIO=17\nRELAY_PULSE_MS=50\n' > "$dev/conf/gpio.conf"
  run relay.sh
  wait "$kernel"
  expect "relay: sysfs line exported when needed" "0 17 low 0 relay pulse 50 ms on GPIO 17 (sysfs)" \
    "$rc $(cat "$dev/sysfs/export") $(cat "$gpio/direction") $(cat "$gpio/value") $(last_line "$dev/log/relay.log" | sed -E "s/^$stamp //")"
}

test_relay_lock() {
  fresh
  use_fake_gpioset "gpioset (libgpiod) v1.6.3"
  printf 'RELAY_GPIO=17\n' > "$dev/conf/gpio.conf"

  # Two at once: whatever the order, never a second "on" before the first has ended.
  fake_hold=0.6
  run relay.sh &
  first=$!
  sh_run "$sbin/relay.sh" &
  second=$!
  wait "$first"
  wait "$second"
  pulses=$(count_lines "$dev/log/relay.log" 'relay pulse 1000 ms on')
  busy=$(count_lines "$dev/log/relay.log" 'relay busy')
  overlap=$(awk '/=1$/ && /^begin/ { if (on) print "overlap"; on = 1 } /=1$/ && /^end/ { on = 0 }' "$dev/gpioset.record")
  expect "relay: two at once never overlap" "2 []" "$((pulses + busy)) [$overlap]"
  expect "relay: lock released after two" "" "$(ls -A "$dev/run")"

  # Not holding the caller's output: the script inherits rfidd's, whose reader must not wait for
  # the pulse to end.
  rm -f "$dev/gpioset.record"
  if [ "$kind" = busybox ]; then shell="$busybox sh"; else shell=$dash; fi
  out=$(sh_run -c "$shell $sbin/relay.sh &")
  expect "relay: the caller's output is let go before the pulse ends" "0" "$(count_lines "$dev/gpioset.record" '^end.*=1$')"
  wait_for "$dev/gpioset.record" '^end gpiochip0 17=0$'
  expect "relay: and the pulse is made" "1" "$(count_lines "$dev/gpioset.record" '^end.*17=1$')"
  sleep 0.1

  # A lock held by a live process: the request is dropped and the lock left alone.
  fake_hold=0
  rm -f "$dev/gpioset.record"
  mkdir "$dev/run/relay.lock"
  echo $$ > "$dev/run/relay.lock/pid"
  run relay.sh
  expect "relay: busy while another pulse runs" "1 relay busy: a pulse is running (process $$), this one is dropped <no file $dev/gpioset.record> $$" \
    "$rc $(last_line "$dev/log/relay.log" | sed -E "s/^$stamp //") $(file_text "$dev/gpioset.record") $(file_text "$dev/run/relay.lock/pid")"

  # A lock whose process has died.
  sh -c 'exit 0' &
  dead=$!
  wait "$dead"
  echo "$dead" > "$dev/run/relay.lock/pid"
  run relay.sh
  expect "relay: stale lock removed, then the pulse" "0 1 1 " \
    "$rc $(count_lines "$dev/log/relay.log" "relay lock of process $dead was stale") $(count_lines "$dev/gpioset.record" '^end gpiochip0 17=0$') $(ls -A "$dev/run")"

  # A lock without a pid file: the holder died between mkdir and writing it.
  rm -f "$dev/gpioset.record"
  mkdir "$dev/run/relay.lock"
  run relay.sh
  expect "relay: lock without an owner removed after a wait" "0 1 1 " \
    "$rc $(count_lines "$dev/log/relay.log" "relay lock of process unknown was stale") $(count_lines "$dev/gpioset.record" '^end gpiochip0 17=0$') $(ls -A "$dev/run")"
  no_gpioset
}

# --- default.sh ---------------------------------------------------------------------------------

test_default() {
  fresh
  printf 'DISABLE\n' > "$dev/conf/rfid_control"
  printf 'RELAY_GPIO=17\n' > "$dev/conf/gpio.conf"
  printf '0022311268\n\n6553565535\n' > "$dev/conf/rfid_auth"
  cp "$dev/conf/rfid_auth" "$dev/cards"
  printf 'NUMBER=4\nFLOOR=1\nDASH=0\n' > "$dev/panel/kv610.conf"
  for round in first second; do
    run default.sh
    expect "default: $round run restores everything" "0 [] [] same same same same same" \
      "$rc [$out] [$err] $(for f in rfid_control gpio.conf rfid_auth; do cmp -s "$dev/conf/defaults/$f" "$dev/conf/$f" && printf 'same '; done)$(cmp -s "$dev/conf/defaults/kv610.conf" "$dev/panel/kv610.conf" && printf 'same ')$(cmp -s "$dev/cards" "$dev/conf/rfid_auth.bak" && printf 'same')"
  done
  expect "default: the user cards are cleared" "0" "$(size_of "$dev/conf/rfid_auth")"
  expect "default: both runs logged as done" "2" "$(count_lines "$dev/log/reset.log" '^'"$stamp"' factory reset done')"
  expect "default: no temporary file left" "" "$(find "$dev/conf" "$dev/panel" -name '*.new.*')"

  # Started the way the panel starts it, with no panel directory yet.
  rm -rf "$dev/panel" "$dev/log/reset.log"
  if [ "$kind" = busybox ]; then shell="$busybox sh"; else shell=$dash; fi
  out=$(sh_run -c "$shell $sbin/default.sh &" < /dev/null)
  wait_for "$dev/log/reset.log" 'factory reset (done|FAILED)'
  expect "default: in the background, panel directory made" "[] same" \
    "[$out] $(cmp -s "$dev/conf/defaults/kv610.conf" "$dev/panel/kv610.conf" && echo same)"

  rm -rf "$dev/conf/defaults"
  run default.sh
  expect "default: without defaults it fails and says so" "1 factory reset FAILED: no defaults in $dev/conf/defaults" \
    "$rc $(last_line "$dev/log/reset.log" | sed -E "s/^$stamp //")"
}

test_shipped_files() {
  for f in CheckCard.sh RFIDControl.sh rfid_short.sh relay.sh default.sh gpio_pulse.sh log_line.sh; do
    expect_true "shipped: sbin/$f is executable" test -x "$sbin/$f"
  done
  expect "shipped: panel defaults" "NUMBER=3${nl}FLOOR=2${nl}DASH=1" "$(file_text "$shipped_conf/defaults/kv610.conf")"
  expect "shipped: reader on by default" "ENABLE" "$(file_text "$shipped_conf/defaults/rfid_control")"
  expect "shipped: empty default card table" "0" "$(size_of "$shipped_conf/defaults/rfid_auth")"
  expect_true "shipped: live gpio.conf is the default" cmp -s "$shipped_conf/gpio.conf" "$shipped_conf/defaults/gpio.conf"
  expect_true "shipped: live panel config is the default" cmp -s "$shipped_conf/kv610.conf" "$shipped_conf/defaults/kv610.conf"
}

# --- The parts ------------------------------------------------------------------------------------

# run_shell_part dash|busybox: every script test under that shell; 77 when it is missing.
run_shell_part() {
  kind=$1
  dash=$(command -v dash)
  busybox=$(command -v busybox)
  if [ "$kind" = dash ] && [ -z "$dash" ]; then
    echo "SKIP dash: not installed"
    return 77
  fi
  if [ "$kind" = busybox ] && [ -z "$busybox" ]; then
    echo "SKIP busybox: not installed (apt-get install busybox)"
    return 77
  fi
  echo "== device scripts under $kind"
  work=$(mktemp -d "${TMPDIR:-/tmp}/device-tests.XXXXXX") || return 1
  dev=$work/dev
  tools=$work/bin
  fakebin=$work/fake
  mkdir -p "$tools"
  if [ "$kind" = busybox ]; then
    for tool in sh $script_tools; do ln -s "$busybox" "$tools/$tool"; done
  else
    ln -s "$dash" "$tools/sh"
    for tool in $script_tools; do
      found=$(command -v "$tool") || { echo "missing host tool $tool"; return 1; }
      ln -s "$found" "$tools/$tool"
    done
  fi
  make_fake_gpioset
  path=$tools
  test_shipped_files
  test_check_card
  test_check_card_hostile
  test_rfid_control
  test_rfid_short
  test_relay
  test_relay_sysfs
  test_relay_lock
  test_default
  rm -rf "$work"
}

run_shellcheck_part() {
  if ! command -v shellcheck >/dev/null 2>&1; then
    echo "SKIP shellcheck: not installed (apt-get install shellcheck)"
    return 77
  fi
  echo "== shellcheck -s sh"
  for f in "$sbin"/*.sh "$here"/*.sh; do
    if report=$(shellcheck -s sh "$f" 2>&1); then
      ok "shellcheck ${f#"$top"/}"
    else
      not_ok "shellcheck ${f#"$top"/}" "$report"
    fi
  done
}

parts=$*
[ -n "$parts" ] || parts="dash busybox shellcheck"
skipped=0
for part in $parts; do
  case $part in
    dash | busybox) run_shell_part "$part" ;;
    shellcheck) run_shellcheck_part ;;
    *) echo "usage: run_tests.sh [dash|busybox|shellcheck]..." >&2; exit 2 ;;
  esac
  [ $? -eq 77 ] && skipped=$((skipped + 1))
done

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ] || exit 1
[ "$skipped" -eq 0 ] || [ "$passed" -gt 0 ] || exit 77
exit 0
