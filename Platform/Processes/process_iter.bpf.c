// SPDX-License-Identifier: GPL-2.0
// The process walk: a task iterator that writes one korvane_process_record per thread-group leader
// into the reader's buffer, with the group's figures summed as /proc sums them (the signal struct's
// totals of ended threads plus every live thread, under the group's statistics sequence count).
// Fields of what the kernel hands the program (the task, its signal struct and address space, their
// pids) are loaded directly; the walk over a group's threads follows raw list pointers through probes.
#include "vmlinux.h"

#include <bpf/bpf_core_read.h>
#include <bpf/bpf_helpers.h>

#include "Platform/Processes/ProcessRecord.h"

char LICENSE[] SEC("license") = "GPL";

#define MAX_PID_NS_LEVEL 32
#define PIDTYPE_TGID 1
#define PF_KTHREAD 0x00200000
#define MM_FILEPAGES 0
#define MM_ANONPAGES 1
#define MM_SWAPENTS 2
#define MM_SHMEMPAGES 3
// A group with more threads than this is summed over the first ones (bpf_loop's bound is far above).
#define MAX_THREADS (1 << 20)
// CPUs whose counter parts are added; a machine with more is refused at load.
#define MAX_CPUS 1024
#define NR_MM_COUNTERS 4
// Attempts at a consistent read of a group's sums while threads start and end.
#define SUM_TRIES 4

// The number of `pid` in the namespace at `level`, 0 when it has none there (pid_nr_ns).
static __always_inline __u32 pid_number(struct pid *pid, unsigned int level, struct pid_namespace *ns)
{
    if (!pid || level >= MAX_PID_NS_LEVEL) return 0;
    if (pid->level < level) return 0;
    struct upid upid = {};
    if (bpf_probe_read_kernel(&upid, sizeof upid, &pid->numbers[level])) return 0;
    return upid.ns == ns ? (__u32)upid.nr : 0;
}

struct group_sums {
    struct list_head *head;
    struct list_head *node;
    int done;  // the walk came back to the list's head
    __u64 utime, stime, runtime, read_bytes, write_bytes;
};

static long add_thread(__u32 index, void *data)
{
    struct group_sums *sums = data;
    struct list_head *node = sums->node;
    struct list_head *next = BPF_CORE_READ(node, next);
    if (!next || next == sums->head) {
        sums->done = 1;
        return 1;
    }
    sums->node = next;
    struct task_struct *t = (void *)next - bpf_core_field_offset(struct task_struct, thread_node);
    sums->utime += BPF_CORE_READ(t, utime);
    sums->stime += BPF_CORE_READ(t, stime);
    sums->runtime += BPF_CORE_READ(t, se.sum_exec_runtime);
    sums->read_bytes += BPF_CORE_READ(t, ioac.read_bytes);
    sums->write_bytes += BPF_CORE_READ(t, ioac.write_bytes);
    return 0;
}

// The group's statistics sequence count, read afresh each time.
static __always_inline unsigned int stats_sequence(struct signal_struct *sig)
{
    return *(volatile unsigned int *)&sig->stats_lock.seqcount.seqcount.sequence;
}

// The group's sums, as thread_group_cputime and the io file take them; false when every try met a
// thread starting or ending.
static __always_inline int sum_group(struct signal_struct *sig, struct group_sums *sums)
{
    for (int attempt = 0; attempt < SUM_TRIES; ++attempt) {
        unsigned int before = stats_sequence(sig);
        if (before & 1) continue;
        sums->head = &sig->thread_head;
        sums->node = &sig->thread_head;
        sums->utime = sig->utime;
        sums->stime = sig->stime;
        sums->runtime = sig->sum_sched_runtime;
        sums->read_bytes = sig->ioac.read_bytes;
        sums->write_bytes = sig->ioac.write_bytes;
        sums->done = 0;
        // Never more steps than the group has threads (and a few that start meanwhile): a walk
        // that does not come back to the head in that many is abandoned.
        int threads = sig->nr_threads;
        __u32 steps = threads > 0 && threads < MAX_THREADS - 64 ? (__u32)threads + 64 : MAX_THREADS;
        bpf_loop(steps, add_thread, sums, 0);
        if (sums->done && stats_sequence(sig) == before) return 1;
    }
    return 0;
}

// Possible CPUs, set by the loader.
const volatile __u32 possible_cpus = 1;

// Each CPU's offset into the per-CPU areas, read once. The kernel does not name its table of them
// to programs, so it is measured: a one-slot per-CPU map's slot on each CPU lies at the map's
// per-CPU address plus that CPU's offset.
struct {
    __uint(type, BPF_MAP_TYPE_PERCPU_ARRAY);
    __uint(max_entries, 1);
    __type(key, __u32);
    __type(value, __u64);
} cpu_probe SEC(".maps");

__u64 cpu_offsets[MAX_CPUS];
__u32 cpu_offsets_read;

// A CPU's slot in cpu_offsets, bounded where the verifier can see it.
static __always_inline __u32 cpu_slot(__u32 cpu)
{
    asm volatile("" : "+r"(cpu));
    return cpu & (MAX_CPUS - 1);
}

// The address a pointer holds, as a number.
static __always_inline __u64 address_of(const void *pointer)
{
    __u64 address = 0;
    bpf_probe_read_kernel(&address, sizeof address, &pointer);
    return address;
}

static long read_cpu_offset(__u32 cpu, void *data)
{
    __u64 *percpuAddress = data;
    __u32 key = 0;
    if (cpu >= MAX_CPUS) return 1;
    void *slot = bpf_map_lookup_percpu_elem(&cpu_probe, &key, cpu);
    if (!slot) return 1;
    cpu_offsets[cpu_slot(cpu)] = address_of(slot) - *percpuAddress;
    return 0;
}

static __always_inline int read_cpu_offsets(void)
{
    __u64 percpuAddress = 0;
    __u64 pptrs = address_of(&cpu_probe) + bpf_core_field_offset(struct bpf_array, pptrs);
    if (bpf_probe_read_kernel(&percpuAddress, sizeof percpuAddress, (void *)pptrs) || !percpuAddress) return 0;
    return bpf_loop(possible_cpus, read_cpu_offset, &percpuAddress, 0) == possible_cpus;
}

// The address space's counters as /proc/<pid>/status adds them up (percpu_counter_sum_positive):
// the central value plus every CPU's part not yet folded into it. The counters' parts lie side by
// side in one per-CPU block, so one read per CPU fetches all four.
struct counter_sums {
    __u64 base;  // per-CPU address of the first counter's part
    __s64 value[NR_MM_COUNTERS];
};

static long add_cpu_parts(__u32 cpu, void *data)
{
    struct counter_sums *sums = data;
    if (cpu >= MAX_CPUS) return 1;
    __s32 parts[NR_MM_COUNTERS] = {};
    if (bpf_probe_read_kernel(parts, sizeof parts, (void *)(sums->base + cpu_offsets[cpu_slot(cpu)]))) return 0;
    for (int i = 0; i < NR_MM_COUNTERS; ++i) sums->value[i] += parts[i];
    return 0;
}

static __always_inline void mm_counters(struct mm_struct *mm, struct korvane_process_record *record, int addParts)
{
    struct counter_sums sums = {};
    __u64 bases[NR_MM_COUNTERS];
    int sideBySide = 1;
    for (int i = 0; i < NR_MM_COUNTERS; ++i) {
        sums.value[i] = mm->rss_stat[i].count;
        bases[i] = (__u64)mm->rss_stat[i].counters;
        if (bases[i] != bases[0] + i * sizeof(__s32)) sideBySide = 0;
    }
    // Counters laid out otherwise keep their central values (what /proc/<pid>/stat shows).
    if (addParts && sideBySide && bases[0]) {
        sums.base = bases[0];
        bpf_loop(possible_cpus, add_cpu_parts, &sums, 0);
    }
    __u64 pages[NR_MM_COUNTERS];
    for (int i = 0; i < NR_MM_COUNTERS; ++i) pages[i] = sums.value[i] > 0 ? (__u64)sums.value[i] : 0;
    record->anon_pages = pages[MM_ANONPAGES];
    record->rss_pages = pages[MM_ANONPAGES] + pages[MM_FILEPAGES] + pages[MM_SHMEMPAGES];
    record->swap_pages = pages[MM_SWAPENTS];
}

SEC("iter/task")
int process_records(struct bpf_iter__task *ctx)
{
    struct seq_file *seq = ctx->meta->seq;
    struct task_struct *task = ctx->task;
    if (!task || task != task->group_leader) return 0;

    // The reader's pid namespace: numbers are given as the reader's /proc shows them.
    struct task_struct *reader = bpf_get_current_task_btf();
    struct pid *readerPid = reader->thread_pid;
    unsigned int level = readerPid->level;
    if (level >= MAX_PID_NS_LEVEL) return 0;
    struct upid readerUpid = {};
    if (bpf_probe_read_kernel(&readerUpid, sizeof readerUpid, &readerPid->numbers[level])) return 0;
    struct pid_namespace *ns = readerUpid.ns;

    struct korvane_process_record record = {};
    record.pid = pid_number(task->thread_pid, level, ns);
    if (!record.pid) return 0;
    if (task->thread_pid) {
        struct task_struct *parent = task->real_parent;
        record.ppid = pid_number(parent->signal->pids[PIDTYPE_TGID], level, ns);
    }
    record.uid = task->real_cred->uid.val;
    record.state = task->__state;
    record.exit_state = (__u32)task->exit_state;
    bpf_probe_read_kernel(record.comm, sizeof record.comm, task->comm);
    record.start_boottime = task->start_boottime;
    record.nvcsw = task->nvcsw;
    record.exec_id = task->self_exec_id;
    if (task->flags & PF_KTHREAD) record.flags |= KORVANE_RECORD_KTHREAD;

    struct signal_struct *sig = task->signal;
    if (sig) {
        struct group_sums sums = {};
        if (!sum_group(sig, &sums)) record.flags |= KORVANE_RECORD_TORN;
        record.utime = sums.utime;
        record.stime = sums.stime;
        record.runtime = sums.runtime;
        record.read_bytes = sums.read_bytes;
        record.write_bytes = sums.write_bytes;
        record.prev_utime = sig->prev_cputime.utime;
        record.prev_stime = sig->prev_cputime.stime;
    }

    // get_task_mm: kernel threads borrow address spaces but have none of their own.
    struct mm_struct *mm = task->mm;
    if (mm && !(task->flags & PF_KTHREAD)) {
        record.flags |= KORVANE_RECORD_HAS_MM;
        if (!cpu_offsets_read) cpu_offsets_read = read_cpu_offsets() ? 1 : 2;
        mm_counters(mm, &record, cpu_offsets_read == 1);
    }

    bpf_seq_write(seq, &record, sizeof record);
    return 0;
}
