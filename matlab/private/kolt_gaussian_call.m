function [out, sigma] = kolt_gaussian_call(entry, z, sigma, colour, options)
%KOLT_GAUSSIAN_CALL Z of any class through ENTRY (a MEX entry) with Gaussian noise of SIGMA (0..255 scale).
%   [OUT, SIGMA] = KOLT_GAUSSIAN_CALL(ENTRY, Z, SIGMA, COLOUR, OPTIONS) puts Z
%   on the 0..1 scale, checks SIGMA ([] to estimate it; COLOUR allows one
%   level per channel), turns the name-value OPTIONS into the entry's
%   arguments and returns OUT in Z's class with the level used (0..255).
  kind = class(z);
  x = kolt_unit_scale(z, kind);
  sigmaIn = kolt_sigma_level(sigma, colour);
  [profile, names, values] = kolt_option_pairs(options, ~any(strcmp(kind, {'double', 'single'})));
  [y, used] = entry(x, sigmaIn, profile, names, values);
  sigma = used * 255;
  out = kolt_class_scale(y, kind);
end
