#!/bin/sh
# gpio_pulse.sh RELAY|BUZZER: drives the GPIO line of the door relay or of the buzzer active for
# its pulse time, then inactive again. Helper of relay.sh and rfid_short.sh.
# Reads $RFID_CONF_DIR/gpio.conf (default /mnt/nand1-2/tormel/conf/gpio.conf): KEY=VALUE lines,
# no quotes, "#" starts a remark (see the file itself and device/README.md):
#   RELAY_GPIO, BUZZER_GPIO              line number; empty or absent: no line fitted
#   RELAY_PULSE_MS, BUZZER_PULSE_MS      1 to 60000 (defaults 1000 and 100)
#   RELAY_ACTIVE_LOW, BUZZER_ACTIVE_LOW  1 when the line is active low (default 0)
#   GPIO_METHOD                          auto (gpioset when installed, else sysfs), gpiod, sysfs
#   GPIO_CHIP                            libgpiod chip: name, number or path (default gpiochip0)
# With libgpiod the line number is the offset on GPIO_CHIP (gpioset v1 and v2 are told apart by
# "gpioset --version"); with sysfs it is the kernel's global GPIO number, exported when needed,
# under $RFID_GPIO_SYSFS (default /sys/class/gpio).
# Prints one line: what it did ("1000 ms on gpiochip0 line 17 (gpioset v1)"), what it would have
# done ("1000 ms (no GPIO configured)") or what went wrong. Nothing on stderr.
# Exit status: 0 pulsed; 1 failed (bad setting or GPIO error); 2 bad usage; 3 no line configured.

conf=${RFID_CONF_DIR:-/mnt/nand1-2/tormel/conf}/gpio.conf
sysfs=${RFID_GPIO_SYSFS:-/sys/class/gpio}

fail() {
  echo "$1"
  exit 1
}

# Sleeps $1 milliseconds; a sleep without fractions sleeps whole seconds instead.
msleep() {
  frac=$(($1 % 1000))
  case $frac in ?) frac=00$frac ;; ??) frac=0$frac ;; esac
  sleep "$(($1 / 1000)).$frac" 2>/dev/null || sleep $((($1 + 999) / 1000))
}

# Drops leading zeros from the decimal number $1, which has at most five digits (so that shell
# arithmetic neither reads it as octal nor overflows); fails for anything else.
decimal() {
  case $1 in "" | *[!0123456789]* | ??????*) return 1 ;; esac
  number=$1
  while :; do
    case $number in 0?*) number=${number#0} ;; *) return 0 ;; esac
  done
}

case $#:$1 in
  1:RELAY) ms=1000 ;;
  1:BUZZER) ms=100 ;;
  *) echo "usage: gpio_pulse.sh RELAY|BUZZER"; exit 2 ;;
esac
name=$1
line=
low=0
method=auto
chip=gpiochip0

cr=$(printf '\r')
if [ -f "$conf" ]; then
  while IFS= read -r entry || [ -n "$entry" ]; do
    value=${entry#*=}
    value=${value%%#*}
    while :; do
      case $value in
        " "* | "	"*) value=${value#?} ;;
        *" " | *"	" | *"$cr") value=${value%?} ;;
        *) break ;;
      esac
    done
    case $entry in
      "${name}_GPIO="*) line=$value ;;
      "${name}_PULSE_MS="*) ms=$value ;;
      "${name}_ACTIVE_LOW="*) low=$value ;;
      GPIO_METHOD=*) method=$value ;;
      GPIO_CHIP=*) chip=$value ;;
    esac
  done < "$conf"
fi

if ! decimal "$ms" || [ "$number" -lt 1 ] || [ "$number" -gt 60000 ]; then
  fail "gpio.conf: ${name}_PULSE_MS must be 1 to 60000"
fi
ms=$number
case $low in 0 | 1) ;; *) fail "gpio.conf: ${name}_ACTIVE_LOW must be 0 or 1" ;; esac
case $method in auto | gpiod | sysfs) ;; *) fail "gpio.conf: GPIO_METHOD must be auto, gpiod or sysfs" ;; esac
case $chip in
  "" | -* | *[!ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_./-]*)
    fail "gpio.conf: GPIO_CHIP is not a chip name, number or path" ;;
esac
if [ -z "$line" ]; then
  echo "$ms ms (no GPIO configured)"
  exit 3
fi
decimal "$line" || fail "gpio.conf: ${name}_GPIO is not a line number"
line=$number

if [ "$method" = auto ]; then
  if command -v gpioset >/dev/null 2>&1; then method=gpiod; else method=sysfs; fi
fi

if [ "$method" = gpiod ]; then
  set --
  [ "$low" = 1 ] && set -- -l
  case $(gpioset --version 2>/dev/null) in
    *" v2."* | *" v3."*) version=v2 ;;
    *) version=v1 ;;
  esac
  if [ $version = v2 ]; then
    # v2 holds the line while it runs: active, back to inactive after the period, then it exits.
    out=$(gpioset "$@" -c "$chip" -t "${ms}ms,0" "$line=1" 2>&1)
  else
    # v1 keeps a level only while it runs (hence the timed mode); then drive the line inactive.
    out=$(gpioset "$@" --mode=time --sec=$((ms / 1000)) --usec=$((ms % 1000 * 1000)) \
            "$chip" "$line=1" 2>&1) && out=$(gpioset "$@" "$chip" "$line=0" 2>&1)
  fi || fail "gpioset failed on $chip line $line: $(printf '%s\n' "$out" | head -n 1)"
  echo "$ms ms on $chip line $line (gpioset $version)"
  exit 0
fi

dir=$sysfs/gpio$line
if [ ! -d "$dir" ]; then
  printf '%s\n' "$line" 2>/dev/null > "$sysfs/export" || fail "GPIO $line: cannot export it"
  # The kernel (and udev, for the permissions) may take a moment to make the files.
  tries=0
  until [ -f "$dir/value" ] || [ -p "$dir/value" ]; do
    tries=$((tries + 1))
    [ "$tries" -le 20 ] || fail "GPIO $line: exported, but $dir did not appear"
    msleep 50
  done
fi
if [ -f "$dir/active_low" ]; then
  printf '%s\n' "$low" 2>/dev/null > "$dir/active_low" || fail "GPIO $line: cannot set active_low"
fi
direction=
IFS= read -r direction 2>/dev/null < "$dir/direction"
if [ "$direction" != out ]; then
  # "low" and "high" make the line an output at that raw level: start inactive.
  if [ "$low" = 1 ]; then start=high; else start=low; fi
  printf '%s\n' "$start" 2>/dev/null > "$dir/direction" || fail "GPIO $line: cannot make it an output"
fi
trap 'printf "0\n" 2>/dev/null > "$dir/value"; exit 1' HUP INT TERM
printf '1\n' 2>/dev/null > "$dir/value" || fail "GPIO $line: cannot write its value"
msleep "$ms"
printf '0\n' 2>/dev/null > "$dir/value" || fail "GPIO $line: cannot write its value"
echo "$ms ms on GPIO $line (sysfs)"
