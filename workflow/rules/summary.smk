# The products of all runs together; the index page is in the Snakefile.


rule across_runs:
    input:
        status=expand("results/{sample}/status", sample=[r.name for r in RUNS]),
        extracted=expand("results/{sample}/extract_status", sample=[r.name for r in RUNS]),
        rows="results/study_rows.tsv",
        code=os.path.join(SCRIPTS, "across_runs.py"),
    output:
        table="results/species_across_runs.tsv",
        failed="results/failed.txt",
    log:
        "results/logs/across_runs.log",
    threads: 1
    params:
        python=sys.executable,
        script=os.path.join(SCRIPTS, "across_runs.py"),
        mz_tolerance=repr(MZ_TOLERANCE),
        rt_window=RT_WINDOW,
        runs=RUN_ARGS,
    shell:
        "{params.python:q} {params.script:q} --mz-tolerance {params.mz_tolerance}"
        " --rt-window {params.rt_window} --rows {input.rows:q} --table {output.table:q}"
        " --failed {output.failed:q}"
        " {params.runs} > {log:q} 2>&1"
