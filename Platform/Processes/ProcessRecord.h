// The record that the kernel-side process walk (process_iter.bpf.c) writes for each process, read
// by KernelProcessSource. Shared by both sides: fixed-width fields, no implicit padding.
//
// Raw figures as the kernel keeps them; the reader turns them into what /proc shows (clock ticks,
// bytes, the state letter), as the /proc code does.
#pragma once

#ifndef __bpf__
#include <linux/types.h>
#endif

#define KORVANE_TASK_COMM_LEN 16

// flags
#define KORVANE_RECORD_HAS_MM 0x1   // the process has an address space (not a kernel thread, not a zombie)
#define KORVANE_RECORD_KTHREAD 0x2  // a kernel thread
#define KORVANE_RECORD_TORN 0x4     // threads came or went through every try: the group sums may be off

struct korvane_process_record {
    __u32 pid;          // the thread-group id, in the reader's pid namespace
    __u32 ppid;         // the real parent's, 0 where it is outside that namespace
    __u32 uid;          // the real user id
    __u32 state;        // the leader's scheduler state bits
    __u32 exit_state;   // the leader's exit state bits
    __u32 flags;        // KORVANE_RECORD_*
    char comm[KORVANE_TASK_COMM_LEN];
    __u64 start_boottime;  // ns since boot, suspend included
    // CPU time of the whole group, ns: live threads plus what ended threads left behind.
    __u64 utime;
    __u64 stime;
    __u64 runtime;        // scheduler runtime, the true total that utime and stime are scaled to
    __u64 prev_utime;     // the group's last scaled figures (monotonic floor)
    __u64 prev_stime;
    // Resident pages: file + anonymous + shared memory, anonymous alone, and swap entries.
    __u64 rss_pages;
    __u64 anon_pages;
    __u64 swap_pages;
    // Storage-layer bytes of the whole group.
    __u64 read_bytes;
    __u64 write_bytes;
    __u64 nvcsw;  // the leader's voluntary context switches
    __u64 exec_id;  // the leader's count of execs: changes when the process starts another program
};
