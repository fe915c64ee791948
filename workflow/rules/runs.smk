# One job per run. The job succeeds even when vexilor fails: the failure is
# recorded in the run's status file, so that one bad run among hundreds does
# not stop the others. The program, the settings file and the run are inputs,
# so a change to any of them redoes the runs it affects.


rule analyse_run:
    input:
        run=lambda wc: RUN_BY_NAME[wc.sample].path,
        vexilor=VEXILOR,
        settings=SETTINGS or [],
    output:
        status="results/{sample}/status",
    log:
        "results/{sample}/vexilor.log",
    params:
        outdir="results/{sample}/",
        strict="--strict" if STRICT else "",
    threads: THREADS
    resources:
        mem_mb=MEM_MB,
    shell:
        "{input.vexilor:q} -o {params.outdir:q} --threads {threads} {params.strict} {input.run:q}"
        " {input.settings:q}"
        " > {log:q} 2>&1 && rc=0 || rc=$?\n"
        'if [ "$rc" -eq 0 ]; then echo ok; else echo failed; echo "exit status $rc"; fi'
        " > {output.status:q}"
