# install_bench.bash: what the installation benchmarks (nor_install.sh, nand_install.sh) share,
# sourced by them: a work folder in memory, lines stamped as they come, the cost of a tool start
# in the simulated player, and an installation's time broken down by step.

# A work folder in memory where there is one: the player's flash is no host disk, and the
# player's files (the package among them) would otherwise time the host disk.
bench_work_dir()
{
    local shm=/dev/shm
    [ -d "$shm" ] && [ -w "$shm" ] || shm=/tmp
    mktemp -d "$shm/$1.XXXXXX"
}

now() { printf '%s\n' "$EPOCHREALTIME"; }

# Stamps each line it reads with the time it came (bash's clock: no process per line).
stamp() { while IFS= read -r line; do printf '%s %s\n' "$EPOCHREALTIME" "$line"; done; }

# fwsetup writes its output line by line where stdbuf is there, so that every step's end is
# stamped when it happens (into a pipe the C library would hold the lines back until the next
# command's flush). Its only cost: each program the installation starts loads libstdbuf. A
# sanitizer build is left as it is: its runtime must come first among the libraries.
line_buffered()
{
    if command -v stdbuf > /dev/null && ! LC_ALL=C grep -qa 'lib[at]san\.so' "$bin/fwsetup"; then
        echo "stdbuf -oL"
    fi
}

# better A B: whether B is a better (smaller) time than A, or A is none yet.
better() { [ -z "$1" ] || [ "$(echo "$2 < $1" | bc)" = 1 ]; }

# tool_starts SANDBOX_FUNCTION STATE COUNT: the time of one start in the player (seconds) of
# each kind of program the installation starts, COUNT starts of each, one "KIND SECONDS" line
# each: a shell (what every installer command starts first), a small program, the tar stand-in
# (Python, then GNU tar), the dd stand-in (sh, then GNU dd) and the same writing the flash (sh,
# flash_dd, GNU dd), the mount stand-in (Python).
tool_starts()
{
    "$1" "$2" sh -c '
        count=$1
        measure() {
            kind=$1; shift
            s=$(date +%s%N); i=0
            while [ $i -lt "$count" ]; do "$@" > /dev/null 2>&1; i=$((i + 1)); done
            e=$(date +%s%N)
            echo "$kind $(( (e - s) / count ))"
        }
        measure sh sh -c :
        measure exec /bin/true
        measure tar tar --version
        measure dd dd if=/dev/null of=/dev/null status=none
        measure dd_flash dd if=/dev/null of=/dev/mtdblock/0 bs=512 count=0 conv=notrunc status=none
        measure mount mount -oremount,rw /tmp' sh "$3" | awk '{ printf "%s %.6f\n", $1, $2 / 1e9 }'
}

# Keeps the smaller time of each kind: best_starts OLD NEW (files of tool_starts lines).
best_starts()
{
    if [ -s "$1" ]; then
        awk 'NR == FNR { t[$1] = $2; next } { if (!($1 in t) || $2 < t[$1]) t[$1] = $2 } END { for (k in t) print k, t[k] }' \
            "$1" "$2" > "$1.new" && mv "$1.new" "$1"
    else
        cp "$2" "$1"
    fi
}

# print_starts STARTS_FILE: the start costs, as the breakdown uses them.
print_starts()
{
    awk '{ t[$1] = $2 * 1000 }
        END {
            printf "A tool start in the player (ms, best of the rounds): a shell %.1f, a program %.1f, the tar stand-in\n", t["sh"], t["exec"]
            printf "(Python, then GNU tar) %.1f, the dd stand-in (sh, then GNU dd) %.1f, writing the flash (sh, flash_dd,\n", t["tar"], t["dd"]
            printf "GNU dd) %.1f, the mount stand-in (Python) %.1f.\n", t["dd_flash"], t["mount"]
        }' "$1"
}

# breakdown MODE STARTS INSTALLER_STAMPED START END PACKAGE: the installer's time by step, in
# the order the steps first came, with the tool starts of each and what they cost at the
# player's measured start costs, one tab-separated line each; the steps add up to the whole
# run (END - START). Each step
# runs from the line that begins it to the next step's line: a "command:" line, an unnamed
# tool call ("In my system..." without its command line), the end of a dd (its "records in"
# line) where the installer then works on its own, and the lines that close a phase.
# MODE: nor or nand (the package walks of the two are told apart by their order).
breakdown()
{
    awk -v mode="$1" -v start="$4" -v end="$5" -v pkg="$6" '
    FILENAME == ARGV[1] { cost[$1] = $2; next }
    # The starts of the command that runs now are also kept apart, to follow its step if the step
    # is only known at its end.
    function add(label, kind, n) { starts[label] += n; tcost[label] += n * cost[kind]; open_n += n; open_c += n * cost[kind] }
    # The programs a command line starts, by the first word of each stage, list or substitution,
    # after the shell that runs it. Shell builtins start nothing.
    function command_starts(label, c,    n, parts, i, w) {
        add(label, "sh", 1)
        n = split(c, parts, /\$\(|[|;&{}()]+/)
        for (i = 1; i <= n; i++) {
            w = parts[i]
            sub(/^[ \t]+/, "", w)
            sub(/[ \t].*/, "", w)
            if (w == "tar")
                add(label, "tar", 1)
            else if (w == "dd")
                add(label, parts[i] ~ /of=\047?\/dev\/mtd/ ? "dd_flash" : "dd", 1)
            else if (w == "mount" || w == "umount")
                add(label, "mount", 1)
            else if (w ~ /^(nandwrite|flash_erase|mkyaffs2image|head|wc|rm|mkdir|chmod|mv|cp|cat|unlzma|wget)$/)
                add(label, "exec", 1)
        }
    }
    function classify(c) {
        if (c ~ /^mount /) return "remount of the package folder (mount -oremount,rw .)"
        if (c ~ /^tar -O [^|]*\| (\{ )?(dd|nandwrite) /) return "member writes (tar -O | dd or nandwrite)"
        if (c ~ /^tar -O [^|]*\| tar -xjf/) return "etc image: the tarball unpacked (tar -O | tar -xjf)"
        if (c ~ /configuration\.xml/ && mode == "nor") return "configuration extracted (dd | tar -xf - configuration.xml)"
        if (c ~ /configuration\.xml/) return "configuration and the flash tools extracted (tar -xf)"
        if (c ~ /\| tar -xf - (-- )?\047?mkyaffs2image/) return "package walk for a tool (dd | tar -xf - mkyaffs2image)"
        if (index(c, "dd if=\047" pkg "\047 of=") == 1) return "package copy into the flash (dd)"
        if (c ~ /^dd if=[^ ]*\/dev\/mtdblock[^ ]* of=\/fw_tbl\.bin/) return "old table read (dd)"
        if (c ~ /^dd if=\/fw_tbl\.bin/) return "table pages written (dd)"
        if (c ~ /^rm -rf \/tmp\/etc/) return "etc image: work folder emptied (rm, mkdir)"
        if (c ~ /^mkyaffs2image /) return "etc image built (mkyaffs2image)"
        if (c ~ /^flash_erase /) return "partitions erased (flash_erase)"
        if (c ~ /^nandwrite /) return "etc image written (nandwrite)"
        if (c ~ /^dd if=[^ ]+ *$/ && index(c, pkg)) {
            walks++
            if (walks == 1 && mode == "nor") return "package walk for the sizes (dd | fwsetup); INST____ signature"
            if (walks == 1) return "package walk for the member sizes (dd | fwsetup)"
            return mode == "nor" ? SIZE : "package walk for the etc size (dd | fwsetup, to the member)"
        }
        return "other commands"
    }
    function begin(label, t) {
        open_n = open_c = 0
        total[cur] += t - at
        if (!(label in total)) order[++steps] = label
        cur = label
        at = t
    }
    BEGIN {
        SIZE = "member size look-up (dd | fwsetup, to the member)"
        COPY = "member copy into the flash (dd | fwsetup, 512 bytes at a time)"
        cur = "start-up: sandbox and fwsetup, to its banner"
        order[++steps] = cur
        at = start
    }
    {
        t = $1
        text = substr($0, index($0, " ") + 1)
        named = pending
        pending = 0
    }
    text ~ /^ZELTO Kelmar installer/ {
        begin("platform opened; firmware and font look-up (tar -xf PKG ...)", t)
        look_up = cur
        next
    }
    text ~ /^command: / {
        c = substr(text, 10)
        begin(classify(c), t)
        command_starts(cur, c)
        pending = 1
        next
    }
    text == "In my system..." {
        if (named)
            next
        # An unnamed call: the firmware look-up, the chmod and mv of extracted tools, the reboot.
        if (cur == look_up) {
            add(cur, "sh", 1)
            add(cur, "tar", 1)
        } else if (ended) {
            begin("reboot stand-in; fwsetup and the sandbox end", t)
            add(cur, "sh", 2)
        } else {
            begin("chmod 755 and mv of extracted tools", t)
            add(cur, "sh", 1)
            add(cur, "exec", 1)
        }
        next
    }
    text ~ /^[0-9]+\+[0-9]+ records in$/ && cur == "package copy into the flash (dd)" {
        begin("read-back check of the package copy (package and flash summed)", t)
        next
    }
    text ~ /^reading signature string, "INST____"/ { begin("table header marked", t); next }
    text ~ /^Loading XML configuration file/ { begin("configuration loaded and checked", t); next }
    text ~ /^Image target addr: / && cur == SIZE {
        # The last look-up was the copy: the package stream read through to the end of the member.
        starts[SIZE] -= open_n
        tcost[SIZE] -= open_c
        starts[COPY] += open_n
        tcost[COPY] += open_c
        cur = COPY
        if (!(COPY in total))
            order[++steps] = COPY
    }
    text ~ /^Image target addr: / && mode == "nor" { begin("table and SCIT____ signature", t); next }
    text ~ /^###### backup image file/ { begin("table pages written (dd)", t); next }
    text ~ /^reading signature string, "SCIT____"/ || text ~ /^update_nand_xml \(Done\.\)/ {
        begin("verdict: 5 s wait (scaled), platform closed", t)
        next
    }
    text ~ /^\[total time\]/ { ended = 1; next }
    END {
        total[cur] += end - at
        for (i = 1; i <= steps; i++)
            printf "%s\t%.6f\t%d\t%.6f\n", order[i], total[order[i]], starts[order[i]], tcost[order[i]]
    }' "$2" "$3"
}

# print_steps STEPS (breakdown lines: label, seconds, tool starts, their cost).
print_steps()
{
    awk -F'\t' '
    BEGIN {
        printf "%-66s %8s %7s %8s\n", "Installer steps, in order (the best round)", "time (s)", "tool", "their"
        printf "%-66s %8s %7s %8s\n", "", "", "starts", "cost (s)"
    }
    {
        printf "  %-64s %8.2f %7d %8.2f\n", $1, $2, $3, $4
        all += $2; n += $3; spent += $4
    }
    END {
        printf "  %-64s %8.2f %7d %8.2f\n", "whole installation", all, n, spent
        printf "(a step runs from the line that begins it to the next one; its tool starts are counted from its\n"
        printf "command line and costed at the start costs measured below)\n"
    }' "$1"
}

# step_sum STEPS REGEX: the seconds of the steps whose label matches.
step_sum() { awk -F'\t' -v re="$2" '$1 ~ re { s += $2 } END { printf "%.6f\n", s }' "$1"; }

# bench_rounds NAME ROUNDS COUNT: ROUNDS rounds of an installation of $package in the player of
# $work/installer (over the previous one, waits scaled by $wait_scale, its output stamped) and of
# the caller's reference_run (the plain tools in the player of $work/reference, a "member: NAME"
# line before each copy); the best time of each side counts. Leaves installer, start, end and
# $work/installer.stamped; reference, rstart, rend and $work/reference.stamped; and in
# $work/starts the best of the rounds' tool start costs (COUNT starts of each kind).
bench_rounds()
{
    local round s e
    installer= reference=
    for round in $(seq "$2"); do
        s=$(now)
        FWSETUP_WAIT_SCALE=$wait_scale sandbox "$work/installer" $(line_buffered) fwsetup "$package" 2>&1 |
            stamp > "$work/round.stamped" ||
            { cut -d' ' -f2- "$work/round.stamped" >&2; echo "$1: fwsetup failed" >&2; exit 1; }
        e=$(now)
        if better "$installer" "$(echo "$e - $s" | bc)"; then
            installer=$(echo "$e - $s" | bc) start=$s end=$e
            mv "$work/round.stamped" "$work/installer.stamped"
        fi

        s=$(now)
        reference_run 2>&1 | stamp > "$work/round.stamped"
        e=$(now)
        if better "$reference" "$(echo "$e - $s" | bc)"; then
            reference=$(echo "$e - $s" | bc) rstart=$s rend=$e
            mv "$work/round.stamped" "$work/reference.stamped"
        fi

        tool_starts sandbox "$work/reference" "$3" > "$work/starts.round"
        best_starts "$work/starts" "$work/starts.round"
    done
}

# bench_report MODE ROUNDS WHAT WHAT_REFERENCE PASSES_REGEX PASSES_TEXT: the two times, the
# installation by step, the reference's start-up and copies (each a tar and a dd into the flash),
# the tool start costs, and the steps (by label) that are package passes the reference does not
# make, with the ratio without them.
bench_report()
{
    printf '%-56s: %.2f s\n' "$3 (fwsetup, waits / $wait_scale, best of $2)" "$installer"
    printf '%-56s: %.2f s\n' "$4 (best of $2)" "$reference"
    echo "(fwsetup runs with FWSETUP_WAIT_SCALE=$wait_scale: its fixed waits, as the 5 s before the verdict's"
    echo " reboot, last 1/$wait_scale of their time, so that the data path is what is timed)"
    echo
    breakdown "$1" "$work/starts" "$work/installer.stamped" "$start" "$end" "$package" > "$work/steps"
    print_steps "$work/steps"
    awk -v rstart="$rstart" -v rend="$rend" '
      FILENAME == ARGV[1] { cost[$1] = $2; next }
      / member: / { if (r == "") r = $1; copies++ }
      END {
        printf "Reference: start-up (sandbox, sh) %.2f s; %d cop%s, to the sandbox\047s end, %.2f s\n", r - rstart,
          copies, copies == 1 ? "y" : "ies", rend - r
        printf "(%d tool starts, %.2f s)\n", 2 * copies, copies * (cost["tar"] + cost["dd_flash"])
      }' "$work/starts" "$work/reference.stamped"
    print_starts "$work/starts"
    local passes
    passes=$(step_sum "$work/steps" "$5")
    printf '%s:\n%.2f s; without them the ratio would be %.2f.\n' "$6" "$passes" \
        "$(echo "($installer - $passes) / $reference" | bc -l)"
    cat <<'TEXT'
Tool starts are the simulated player's cost: the player's tar, dd and mount are native programs,
here tar and mount are Python stand-ins and dd a shell script in front of GNU dd (and of flash_dd
for the flash), on both sides.

TEXT
}

# bench_ratio WHAT_REFERENCE: the last line, the ratio of the best times and the goal.
bench_ratio()
{
    local ratio verdict
    ratio=$(echo "$installer / $reference" | bc -l)
    verdict=$(echo "$ratio <= 2" | bc -l | sed 's/1/met/; s/0/not met/')
    printf 'ratio fwsetup / %s: %.2f (project / reference, lower is better; goal: at or below 2x, %s)\n' \
        "$1" "$ratio" "$verdict"
}
