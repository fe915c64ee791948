# The products of all runs together; the index page is in the Snakefile.


rule across_runs:
    input:
        status=expand("results/{sample}/status", sample=[r.name for r in RUNS]),
        extracted=expand("results/{sample}/extract_status", sample=[r.name for r in RUNS]),
        rows="results/study_rows.tsv",
        code=os.path.join(SCRIPTS, "across_runs.py"),
        # The built-in m/z tolerance, from the program itself.
        settings="results/default_settings.txt" if MZ_TOLERANCE is None else [],
    output:
        table="results/species_across_runs.tsv",
        failed="results/failed.txt",
    log:
        "results/logs/across_runs.log",
    threads: 1
    params:
        python=sys.executable,
        script=os.path.join(SCRIPTS, "across_runs.py"),
        tolerance=TOLERANCE_ARGS,
        rt_window=RT_WINDOW,
        runs=RUN_ARGS,
    shell:
        "{params.python:q} {params.script:q} {params.tolerance} {input.settings:q}"
        " --rt-window {params.rt_window} --rows {input.rows:q} --table {output.table:q}"
        " --failed {output.failed:q}"
        " {params.runs} > {log:q} 2>&1"


rule default_settings:
    input:
        vexilor=VEXILOR,
    output:
        "results/default_settings.txt",
    log:
        "results/logs/default_settings.log",
    threads: 1
    shell:
        "{input.vexilor:q} -g {output:q} > {log:q} 2>&1"
