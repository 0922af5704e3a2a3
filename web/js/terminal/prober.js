// Asks the host to probe every session (Ssh.probe) every 15 s while any is open, and at once after
// every network event: the host keeps no timer of its own, so without this a link that died
// silently would show only when the kernel gives up, after about 15 minutes. A probe waits 2.5 s
// for an answer, so a dead link ends its sessions within 20 s. Used on the page's thread only.
import { ignoreBecause } from '../errors.js';

export const PROBE_EVERY_MS = 15000;
const HOST_GONE = ignoreBecause('a host that has gone rejects the probe; the banner and its sessions show that already');

export class Prober {
  constructor(ssh, hasOpenSessions) {
    this.ssh = ssh;
    this.hasOpenSessions = hasOpenSessions;
    this.timer = null;
  }

  // Called after every change of the tabs: runs the timer exactly while sessions are open.
  update() {
    const wanted = this.hasOpenSessions();
    if (wanted && !this.timer) this.timer = setInterval(() => this.probe(), PROBE_EVERY_MS);
    if (!wanted && this.timer) {
      clearInterval(this.timer);
      this.timer = null;
    }
  }

  probe() {
    if (this.hasOpenSessions()) this.ssh().probe({}).catch(HOST_GONE);
  }
}
