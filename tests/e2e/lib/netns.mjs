// A network of the test's own for browser tests of faults: the test process re-runs itself in
// new network and mount namespaces (so every link it makes goes with it), and the test sshd runs
// in a second namespace behind a veth pair, whose link the test cuts or slows.
//
//   test ns (velnor, chromium)  v0 10.79.0.1  <-- veth -->  v1 10.79.0.2  server ns (sshd)
import { spawnSync, execFileSync } from 'node:child_process';
import { readlinkSync } from 'node:fs';

const INSIDE = 'VELNOR_OWN_NETNS';
export const SERVER_ADDRESS = '10.79.0.2';
const SERVER_NS = 'velnor-nf-server';

// Runs this script again inside namespaces of its own and exits with its status. Returns only
// inside them (null), or with why that cannot be (not root).
export function ownNamespaces() {
  const here = readlinkSync('/proc/self/ns/net');
  if (process.env[INSIDE]) {
    // Links made in the namespace it was started from would touch the machine's network.
    if (process.env[INSIDE] === here) throw new Error('not in a network namespace of its own');
    return null;
  }
  if (!process.getuid || process.getuid() !== 0) return 'network namespaces need root';
  // Named namespaces are files under /run/netns: a tmpfs of this mount namespace keeps them here.
  const setup = 'mkdir -p /run/netns && mount -t tmpfs -o size=1m tmpfs /run/netns && ip link set lo up && exec "$@"';
  const result = spawnSync('unshare', ['--net', '--mount', '--propagation', 'private', '--', 'sh', '-c', setup, 'sh',
    process.execPath, ...process.execArgv, process.argv[1], ...process.argv.slice(2)],
  { stdio: 'inherit', env: { ...process.env, [INSIDE]: here } });
  process.exit(result.status ?? 1);
}

function run(command) {
  execFileSync('sh', ['-c', command], { stdio: ['ignore', 'ignore', 'pipe'] });
}

// The server's namespace and its link. Thread rules: one test at a time.
export class ServerNet {
  constructor() {
    run(`ip netns add ${SERVER_NS}`);
    run(`ip -n ${SERVER_NS} link set lo up`);
    run(`ip link add v0 type veth peer name v1 netns ${SERVER_NS}`);
    run(`ip addr add 10.79.0.1/24 dev v0 && ip -n ${SERVER_NS} addr add ${SERVER_ADDRESS}/24 dev v1`);
    this.up();
  }

  // What starts a program in the server's namespace: put before its argv.
  get wrapper() {
    return ['ip', 'netns', 'exec', SERVER_NS];
  }

  // The host's side of the link down (the server's loses its carrier), and up again with the
  // default route a network brings (the host's path monitor goes by it).
  down() {
    run('ip link set v0 down');
  }

  up() {
    run(`ip link set v0 up && ip -n ${SERVER_NS} link set v1 up && ip route replace default via ${SERVER_ADDRESS} dev v0`);
  }

  // A token bucket on both ends (this kernel has no netem): `qdisc` as tc takes it ("tbf rate
  // 200kbit burst 3000 limit 3000": a slow link that drops what overflows its small queue); ''
  // takes it away.
  shape(qdisc) {
    for (const [tc, device] of [['tc', 'v0'], [`tc -n ${SERVER_NS}`, 'v1']]) {
      run(qdisc ? `${tc} qdisc replace dev ${device} root ${qdisc}` : `${tc} qdisc del dev ${device} root || true`);
    }
  }

  remove() {
    run(`ip link del v0 || true; ip netns del ${SERVER_NS} || true`);
  }
}
