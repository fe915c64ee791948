# The study as a whole: the runs' times aligned, every row of the study
# extracted from every run, one row per molecule and the quantity table.
# The steps that read a run (locating its species, extracting the study's
# rows) are one job per run, which the cluster profile spreads like the
# analyses.


# The apex time of each of a run's own species, from an extraction of them:
# the groups' own times are those of their bundles of scans, too coarse to
# align runs by.
rule locate_run:
    input:
        status="results/{sample}/status",
        run=lambda wc: RUN_BY_NAME[wc.sample].path,
        vexilor=VEXILOR,
        settings=SETTINGS or [],
    output:
        status="results/{sample}/apex/status",
    log:
        "results/{sample}/apex/vexilor.log",
    params:
        outdir="results/{sample}/apex/",
        species=lambda wc: "results/%s/%s_species.tsv" % (wc.sample, RUN_BY_NAME[wc.sample].base),
        python=sys.executable,
        script=os.path.join(SCRIPTS, "own_targets.py"),
        strict="--strict" if STRICT else "",
    threads: THREADS
    resources:
        mem_mb=MEM_MB,
    shell:
        'if [ "$(head -n 1 {input.status:q})" != ok ]; then echo skipped > {output.status:q}; exit 0; fi\n'
        "{params.python:q} {params.script:q} --species {params.species:q}"
        " --output {params.outdir:q}targets.tsv > {log:q} 2>&1"
        " && {input.vexilor:q} -o {params.outdir:q} --threads {threads} {params.strict}"
        " --extract {params.outdir:q}targets.tsv {input.run:q} {input.settings:q} >> {log:q} 2>&1"
        " && rc=0 || rc=$?\n"
        'if [ "$rc" -eq 0 ]; then echo ok; else echo failed; echo "exit status $rc"; fi'
        " > {output.status:q}"


rule align_runs:
    input:
        status=expand("results/{sample}/status", sample=[r.name for r in RUNS]),
        apex=expand("results/{sample}/apex/status", sample=[r.name for r in RUNS]),
        # The scripts too: a new version redoes the step and what follows.
        code=[os.path.join(SCRIPTS, x) for x in ("align_runs.py", "across_runs.py")],
    output:
        rows="results/study_rows.tsv",
        summary="results/alignment.tsv",
        alignments=expand("results/{sample}/rt_alignment.tsv", sample=[r.name for r in RUNS]),
        targets=expand("results/{sample}/targets.tsv", sample=[r.name for r in RUNS]),
    log:
        "results/logs/align_runs.log",
    threads: 1
    params:
        python=sys.executable,
        script=os.path.join(SCRIPTS, "align_runs.py"),
        mz_tolerance=repr(MZ_TOLERANCE),
        rt_window=RT_WINDOW,
        runs=RUN_ARGS,
    shell:
        "{params.python:q} {params.script:q} --mz-tolerance {params.mz_tolerance}"
        " --rt-window {params.rt_window} --rows {output.rows:q} --summary {output.summary:q}"
        " {params.runs} > {log:q} 2>&1"


# Every row of the study from one run, in the run's own times. A run whose
# analysis failed is skipped (its cells stay empty); a failed extraction is
# recorded like a failed analysis and fails the run in the tables.
rule extract_run:
    input:
        targets="results/{sample}/targets.tsv",
        status="results/{sample}/status",
        run=lambda wc: RUN_BY_NAME[wc.sample].path,
        vexilor=VEXILOR,
        settings=SETTINGS or [],
    output:
        status="results/{sample}/extract_status",
    log:
        "results/{sample}/extract.log",
    params:
        outdir="results/{sample}/",
        strict="--strict" if STRICT else "",
    threads: THREADS
    resources:
        mem_mb=MEM_MB,
    shell:
        'if [ "$(head -n 1 {input.status:q})" != ok ]; then echo skipped > {output.status:q}; exit 0; fi\n'
        "{input.vexilor:q} -o {params.outdir:q} --threads {threads} {params.strict}"
        " --extract {input.targets:q}"
        " {input.run:q} {input.settings:q} > {log:q} 2>&1 && rc=0 || rc=$?\n"
        'if [ "$rc" -eq 0 ]; then echo ok; else echo failed; echo "extraction exit status $rc"; fi'
        " > {output.status:q}"


rule quantities:
    input:
        table="results/species_across_runs.tsv",
        summary="results/alignment.tsv",
        code=[os.path.join(SCRIPTS, x) for x in ("quantities.py", "across_runs.py")],
    output:
        "results/quantities.tsv",
    log:
        "results/logs/quantities.log",
    threads: 1
    params:
        python=sys.executable,
        script=os.path.join(SCRIPTS, "quantities.py"),
        runs=RUN_ARGS,
    shell:
        "{params.python:q} {params.script:q} --table {input.table:q} --alignment {input.summary:q}"
        " --output {output:q} {params.runs} > {log:q} 2>&1"
