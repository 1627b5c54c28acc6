# Stress batch for the optimizer link (tools/vm/run-batch --results DIR tools/vm/optstress.sh):
# runs python3 of the image under zorrun_dev --use_opt zoropt again and again, a loop that
# deallocates instances of a four-deep subclass chain (the tp_base walk of subtype_dealloc
# runs in a compiled region) and vm.imageprogs' python cases, without and with
# --async-storm. Each run's line goes to DIR/progress; a failing run leaves its verbose log,
# region dump (--rgnacq_dump_rgn) and crash file in DIR/fail.N. Set the knobs below.
PERIODS=${PERIODS:-"0 0 1000"}   # 0: no storm; else --async-storm's period in microseconds
SEEDS=${SEEDS:-"1 2 3"}
CASES=${CASES:-"walk python_json python_socket"}
B=$ZOR_BUILD
D=$B/tests/zorrun_dev
R=$B/tests/imageprogs
echo 1 >/proc/sys/fs/binfmt_misc/zoropt-x86_64 2>/dev/null
cat >/tmp/walk.py <<'PY'
class A: pass
class B(A): pass
class C(B): pass
class D(C): pass
n = 0
for i in range(100000):
    D(); C()
    n += 1
print("ok", n)
PY
printf 'ok 100000\n' >/tmp/walk.out
n=0 fails=0
for period in $PERIODS; do
  for seed in $SEEDS; do
    for name in $CASES; do
      n=$((n + 1))
      storm=""
      [ "$period" = 0 ] || storm="--async-storm $period --async-storm-seed $seed"
      if [ $name = walk ]; then
        cmd="/usr/bin/python3 /tmp/walk.py" want=/tmp/walk.out status=0
      else
        cmd=$(grep "^$name|" $R/cases | cut -d'|' -f3-) want=$R/$name.out status=$(cut -d' ' -f2 $R/$name.status)
      fi
      rm -f /tmp/r.rgn /var/log/corvane/crash_* 2>/dev/null
      (cd / && eval "env -i LC_ALL=C TZ=UTC0 PATH=/usr/bin:/bin $D --verbose --use_opt $B/zoropt $storm --rgnacq_dump_rgn /tmp/r.rgn --path-prefix $ZOR_IMAGE --vpaths-list $B/image-vpaths.list -- $cmd") </dev/null >/tmp/o 2>/tmp/e
      rc=$?
      line="run $n $name period $period seed $seed: rc $rc, $(grep -c 'Region Added to TCache.' /tmp/e) regions installed $(grep 'Async storm: [0-9]' /tmp/e | tail -1)"
      if [ $rc != $status ] || ! cmp -s /tmp/o $want; then
        fails=$((fails + 1))
        echo "FAIL $line" | tee -a /results/progress
        grep -e '^Killed' -e '^Guest ' /tmp/e
        mkdir -p /results/fail.$n
        cp /tmp/e /tmp/o /tmp/r.rgn /results/fail.$n/ 2>/dev/null
        cp /var/log/corvane/crash_* /results/fail.$n/ 2>/dev/null
      else
        echo "ok $line" | tee -a /results/progress
      fi
    done
  done
done
echo "$n runs, $fails failed" | tee -a /results/progress
