#!/usr/bin/env python3
"""Fails when an include in driver/ runs against the layering:
platform <- core <- {timing, diagnostics} <- link <- acquisition <- api.
A folder may include its own headers and those of the folders below it;
timing and diagnostics do not include each other."""
import re,sys,os
rank={'platform':0,'core':1,'timing':2,'diagnostics':2,'link':3,'acquisition':4,'api':5}
bad=0
top=sys.argv[1] if len(sys.argv)>1 else 'driver'
for root,_,files in os.walk(top):
    for f in files:
        if not f.endswith(('.cpp','.h')): continue
        p=os.path.join(root,f); layer=os.path.relpath(p,top).split(os.sep)[0]
        if layer not in rank: continue
        for n,line in enumerate(open(p),1):
            m=re.match(r'\s*#\s*include\s+"([a-z_]+)/',line)
            if m and m.group(1) in rank:
                dep=m.group(1)
                if dep!=layer and rank[dep]>=rank[layer]:
                    print(f'{p}:{n}: {layer} includes {dep}'); bad+=1
sys.exit(1 if bad else 0)
