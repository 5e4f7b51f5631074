#!/bin/sh
# The soak's stand-in backend, copied as "tavisk" to the front of the
# adapter's PATH by bench/soak.sh. It skips leading "tavisk" words, then:
#   json K [CODE]   prints the JSON array [1,2,...,K] and a newline; exits CODE
#                   (default 0) after printing "failed K" on stderr when CODE
#                   is not 0
#   rows K          prints "rows" and the numbers 1..K, one a line (not JSON)
#   segv | abort    prints "partial", then dies by SIGSEGV or SIGABRT
#   killed          prints "partial", then dies by SIGKILL
#   bg PIDDIR [CODE]  leaves a child holding standard output for 7.25 s (its
#                   pid in PIDDIR, so that the soak can end it), prints "bg" and
#                   exits CODE (default 4) at once: the reply comes when the
#                   adapter gives up waiting for the output to close
#   nap S           sleeps S seconds, then prints {"nap":"S"}
#   slowin          reads standard input 8 KiB at a time with a pause of
#                   0.1 s between reads, then prints {"stdin_bytes":N,"md5":"..."}
# The output is generated, never stored: the load generator computes the same
# bytes and compares each reply with them. The soak sets a core-size limit of
# 0, so the crashes write no core files.
while [ "${1:-}" = tavisk ]; do shift; done
mode=${1:-}
case "$mode" in
  json)
    printf '['
    seq -s, 1 "$2" | tr -d '\n'
    printf ']\n'
    code=${3:-0}
    [ "$code" -eq 0 ] || echo "failed $2" >&2
    exit "$code"
    ;;
  rows)
    echo rows
    seq 1 "$2"
    ;;
  segv | abort | killed)
    echo partial
    case "$mode" in
      segv) kill -SEGV $$ ;;
      abort) kill -ABRT $$ ;;
      killed) kill -KILL $$ ;;
    esac
    sleep 5
    exit 9
    ;;
  bg)
    sleep 7.25 &
    echo $! >"$2/bg.$!"
    echo bg
    exit "${3:-4}"
    ;;
  nap)
    sleep "$2"
    printf '{"nap":"%s"}\n' "$2"
    ;;
  slowin)
    t=$(mktemp)
    part=$t.part
    while :; do
      head -c 8192 >"$part"
      [ -s "$part" ] || break
      cat "$part" >>"$t"
      sleep 0.1
    done
    n=$(wc -c <"$t")
    sum=$(md5sum <"$t")
    rm -f "$t" "$part"
    printf '{"stdin_bytes":%d,"md5":"%s"}\n' "$n" "${sum%% *}"
    ;;
  *)
    echo "usage: tavisk json K [CODE] | rows K | segv | abort | killed | bg PIDDIR [CODE] | nap S | slowin" >&2
    exit 2
    ;;
esac
