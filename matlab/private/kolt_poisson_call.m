function [out, model] = kolt_poisson_call(entry, z, sigma, model, args)
%KOLT_POISSON_CALL The Poisson-Gaussian call of ENTRY (a MEX function): Z in
%   its own units, MODEL the [gain readNoiseVariance] given (NaN: estimated),
%   ARGS the other name-value pairs; OUT double (single for single Z) and the
%   MODEL used.
  if ~(isempty(sigma) && isnumeric(sigma))
    error('kolt_denoise:badSigma', ['SIGMA must be [] with ''noise'', ''poisson-gaussian'': give ''gain'' and ', ...
                                    '''readNoiseVariance'' (or leave them out to estimate them).']);
  end
  [profile, names, values] = kolt_option_pairs(args, false);
  [out, model] = entry(double(z), [], profile, names, values, model);
  if isa(z, 'single')
    out = single(out);
  end
end
