#!/usr/bin/env bash
# Segments of one clip filtered on other machines with GNU parallel over ssh, joined into the bytes
# of one run. The machines are made here: a client and two hosts, each a network namespace of its
# own joined to the client by a veth pair (nothing reaches outside them), each host with its own
# sshd (its own host key and configuration, on a high port, keys only, root by key alone), its own
# home and its own install of kelvo (cmake --install into a prefix of its own, on the PATH its sshd
# gives a session), in a mount namespace that shows it none of the client's files. The client has
# a key made for the test and a known_hosts file holding the hosts' keys, checked strictly. From the
# client:
#
#   seq 0 SEG LAST | parallel --will-cite --sshlogin 2/host1,2/host2 --workdir ... \
#       --transferfile in.y4m --return part-{}.y4m --cleanup \
#       'kelvo --quiet --frames {}:SEG in.y4m part-{}.y4m'
#
# then the parts joined, frame by frame and with ffmpeg's concat demuxer, must be the one run's
# bytes; every host must have run segments, with its own kelvo, and kept none of the files.
# Everything it starts is stopped and removed at the end, also on failure. Skips (status 77) with
# the reason where namespaces cannot be made (not root, no permission).
#   tests/many_machines_test.sh BUILD_DIR WORK_PARENT
# BUILD_DIR: a configured, built tree to install kelvo from; WORK_PARENT: where the test's folder
# goes.
set -euo pipefail
build=$(cd "$1" && pwd) parent=$2
fail() { echo "many machines test: $*" >&2; exit 1; }
skip() { echo "many machines test: skipped: $*"; exit 77; }

for tool in ip sshd ssh ssh-keygen parallel rsync ffmpeg unshare; do
    command -v "$tool" >/dev/null || [[ -x /usr/sbin/$tool ]] || fail "$tool is missing (./run setup installs it)"
done
[[ $(id -u) -eq 0 ]] || skip "network namespaces need root (this is uid $(id -u))"

mkdir -p "$parent"
work=$(mktemp -d "$(cd "$parent" && pwd)/many_machines.XXXXXX")
tag=$$
client_ns=kelvo-client-$tag
hosts=(host1 host2)
namespaces=()
sshd_pids=()
cleanup() {
    local status=$?
    for pid in "${sshd_pids[@]}"; do
        kill "$pid" 2>/dev/null || true
    done
    for ns in "${namespaces[@]}"; do
        # Whatever still runs in a namespace made here was started here.
        for pid in $(ip netns pids "$ns" 2>/dev/null); do
            kill "$pid" 2>/dev/null || true
        done
    done
    for pid in "${sshd_pids[@]}"; do
        wait "$pid" 2>/dev/null || true
    done
    for ns in "${namespaces[@]}"; do
        ip netns del "$ns" 2>/dev/null || true
    done
    rm -rf "$work"
    exit $status
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP

if ! err=$(ip netns add "$client_ns" 2>&1); then
    skip "cannot make a network namespace: $err"
fi
namespaces+=("$client_ns")
in_client() { ip netns exec "$client_ns" "$@"; }
in_client ip link set lo up

mkdir -p "$work/client/home" "$work/client/run"
ssh-keygen -q -t ed25519 -N '' -C kelvo-many-machines-client -f "$work/client/id_ed25519"
ssh_config=$work/client/ssh_config
: >"$ssh_config"
: >"$work/client/known_hosts"
port=2222 # each sshd is alone in its namespace
for i in "${!hosts[@]}"; do
    host=${hosts[$i]} ns=kelvo-${hosts[$i]}-$tag
    # The host's home, which it sees as root's (/root): its install of kelvo, its sshd's files
    # (sshd takes keys only from a folder no one else may write to, up to the root, as the host sees
    # it: a tree under /tmp would not do) and, in .parallel, the folders of its jobs.
    home=$work/$host/home
    state=$home/.sshd seen=/root/.sshd
    client_ip=192.0.2.$((4 * i + 1)) host_ip=192.0.2.$((4 * i + 2))
    mkdir -p "$home"
    chmod 700 "$home"
    mkdir -m 700 "$state"
    cmake --install "$build" --prefix "$home/prefix" >/dev/null || fail "cmake --install for $host failed"

    ip netns add "$ns" || fail "cannot make the namespace $ns"
    namespaces+=("$ns")
    ip link add "kc$i-$tag" netns "$client_ns" type veth peer name "kh$i-$tag" netns "$ns" ||
        fail "cannot make a veth pair between $client_ns and $ns"
    in_client ip addr add "$client_ip/30" dev "kc$i-$tag"
    in_client ip link set "kc$i-$tag" up
    ip netns exec "$ns" ip addr add "$host_ip/30" dev "kh$i-$tag"
    ip netns exec "$ns" ip link set "kh$i-$tag" up
    ip netns exec "$ns" ip link set lo up

    ssh-keygen -q -t ed25519 -N '' -C "kelvo-many-machines-$host" -f "$state/ssh_host_ed25519_key"
    cp "$work/client/id_ed25519.pub" "$state/authorized_keys"
    chmod 600 "$state/authorized_keys"
    cat >"$state/sshd_config" <<EOF
ListenAddress $host_ip:$port
HostKey $seen/ssh_host_ed25519_key
PidFile $seen/sshd.pid
AuthorizedKeysFile $seen/authorized_keys
AllowUsers root
PermitRootLogin prohibit-password
PubkeyAuthentication yes
PasswordAuthentication no
KbdInteractiveAuthentication no
UsePAM no
StrictModes yes
AllowTcpForwarding no
AllowAgentForwarding no
X11Forwarding no
PermitTunnel no
PermitUserEnvironment no
SetEnv PATH=/root/prefix/bin:/usr/local/bin:/usr/bin:/bin
LogLevel VERBOSE
EOF
    # The host's own view of the files, in a mount namespace of its own: its home as root's, where
    # a session starts; nothing of the test's folder (the client's files and the other host's
    # reach it only over ssh); a /run of its own for sshd's privilege separation folder.
    ip netns exec "$ns" unshare --mount --propagation private sh -c '
        mount --bind "$1" /root && mount -t tmpfs -o mode=700 kelvo-elsewhere "$2" &&
        mount -t tmpfs -o mode=755 kelvo-run /run && mkdir -m 755 /run/sshd &&
        /usr/sbin/sshd -t -f "$3" && exec /usr/sbin/sshd -D -e -f "$3"' sh "$home" "$work" "$seen/sshd_config" \
        2>"$work/$host/sshd.log" &
    sshd_pids+=($!)

    printf '%s %s\n' "$host" "$(cut -d' ' -f1-2 "$state/ssh_host_ed25519_key.pub")" >>"$work/client/known_hosts"
    cat >>"$ssh_config" <<EOF
Host $host
    HostName $host_ip
    Port $port
    User root
    HostKeyAlias $host
    IdentityFile $work/client/id_ed25519
    IdentitiesOnly yes
    UserKnownHostsFile $work/client/known_hosts
    GlobalKnownHostsFile /dev/null
    StrictHostKeyChecking yes
    BatchMode yes
    PasswordAuthentication no
    ConnectTimeout 10
    LogLevel ERROR
EOF
done
ssh_cmd="ssh -F $ssh_config"

# Each host answers with its own kelvo, through its key and known host key.
for host in "${hosts[@]}"; do
    for attempt in $(seq 50); do
        in_client $ssh_cmd "$host" true 2>/dev/null && break
        [[ $attempt -lt 50 ]] || fail "cannot log in to $host: $(in_client $ssh_cmd "$host" true 2>&1; cat "$work/$host/sshd.log")"
        sleep 0.2
    done
    found=$(in_client $ssh_cmd "$host" 'command -v kelvo')
    [[ $found == /root/prefix/bin/kelvo ]] || fail "$host runs kelvo from '$found', not its own install"
    seen_there=$(in_client $ssh_cmd "$host" "ls -A '$work'")
    [[ -z $seen_there ]] || fail "$host sees the test's folder: $seen_there"
done
# A host key other than the one known is refused.
ssh-keygen -q -t ed25519 -N '' -f "$work/client/other_key"
printf '%s %s\n' host1 "$(cut -d' ' -f1-2 "$work/client/other_key.pub")" >"$work/client/wrong_known_hosts"
if in_client ssh -F "$ssh_config" -o UserKnownHostsFile="$work/client/wrong_known_hosts" host1 true 2>/dev/null; then
    fail "the client logged in to host1 with a wrong known host key"
fi

# The clip and the one run, on the client.
cd "$work/client/run"
frames=40 segment=5
ffmpeg -v error -f lavfi -i "testsrc2=s=96x64:r=25,noise=alls=14:allf=t" -frames:v $frames -pix_fmt yuv420p \
    -strict -1 in.y4m
"$work/host1/home/prefix/bin/kelvo" --quiet in.y4m one-run.y4m || fail "the one run failed"

# The segments, on the hosts.
export HOME=$work/client/home # parallel keeps nothing in the caller's home
seq 0 $segment $((frames - 1)) | in_client parallel --will-cite --ssh "$ssh_cmd" --sshlogin 2/host1,2/host2 \
    --workdir ... --transferfile in.y4m --return 'part-{}.y4m' --cleanup --joblog "$work/joblog" \
    "kelvo --quiet --frames {}:$segment in.y4m part-{}.y4m" || fail "parallel failed: $(cat "$work/joblog")"

# Every segment came back, from both hosts, and the hosts keep nothing (--workdir ... gives each
# job a folder of its own in the host's ~/.parallel/tmp; --cleanup removes it with its files).
for host in "${hosts[@]}"; do
    ran=$(awk -v h="$host" 'NR > 1 && $2 == h && $7 == 0' "$work/joblog" | wc -l)
    [[ $ran -ge 1 ]] || fail "$host ran no segment: $(cat "$work/joblog")"
    logins=$(grep -c "Accepted publickey for root" "$work/$host/sshd.log" || true)
    [[ $logins -ge $ran ]] || fail "$host's sshd logged $logins logins by key for $ran segments"
    echo "$host ran $ran segments ($logins logins by key)"
    left=$(cd "$work/$host/home" && find . -path ./prefix -prune -o -path ./.sshd -prune -o -type f -print)
    [[ -z $left ]] || fail "$host kept files after --cleanup: $left"
done
mapfile -t parts < <(ls part-*.y4m | sort -t- -k2 -n)
[[ ${#parts[@]} -eq $((frames / segment)) ]] || fail "came back: ${parts[*]}"

# Joined frame by frame: the first part's header, then every part's frames.
{
    head -n 1 "${parts[0]}"
    for p in "${parts[@]}"; do tail -n +2 "$p"; done
} >joined.y4m
cmp joined.y4m one-run.y4m || fail "the joined segments are not the one run's bytes"
# And as the recipe joins them, with ffmpeg's concat demuxer, against the one run through ffmpeg.
for f in "${parts[@]}"; do echo "file '$PWD/$f'"; done >parts.txt
ffmpeg -v error -f concat -safe 0 -i parts.txt -strict -1 concat.y4m
ffmpeg -v error -i one-run.y4m -strict -1 one-run-ffmpeg.y4m
cmp concat.y4m one-run-ffmpeg.y4m || fail "ffmpeg's concat of the segments is not the one run through ffmpeg"
cmp -s one-run.y4m in.y4m && fail "the one run did not change the noisy clip"
echo "one run:          $(sha256sum one-run.y4m | cut -d' ' -f1)"
echo "joined segments:  $(sha256sum joined.y4m | cut -d' ' -f1)"
echo "ffmpeg concat:    $(sha256sum concat.y4m | cut -d' ' -f1) (one run through ffmpeg: $(sha256sum one-run-ffmpeg.y4m | cut -d' ' -f1))"
echo "$((frames / segment)) segments of $segment frames on ${hosts[*]} over ssh joined into the one run's bytes"
