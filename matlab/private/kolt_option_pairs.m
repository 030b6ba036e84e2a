function [profile, names, values] = kolt_option_pairs(options, integerClass)
%KOLT_OPTION_PAIRS Name-value options as the MEX entries take them.
%   [PROFILE, NAMES, VALUES] = KOLT_OPTION_PAIRS(OPTIONS, INTEGERCLASS) takes
%   the 'Name', Value pairs of a kolt call: 'profile' apart, every other
%   value as the text the command line would take. For an image of an
%   integer class the clipping correction is turned on unless given.
  if mod(numel(options), 2) ~= 0
    error('kolt_denoise:badOption', 'Options come in name-value pairs.');
  end
  profile = 'default';
  names = {};
  values = {};
  for k = 1:2:numel(options)
    name = options{k};
    value = options{k + 1};
    if ~ischar(name) || size(name, 1) ~= 1
      error('kolt_denoise:badOption', 'Option names must be character vectors (option %d).', (k + 1) / 2);
    end
    if strcmpi(name, 'profile')
      if ~ischar(value) || size(value, 1) ~= 1
        error('kolt_denoise:badOption', 'The value of ''profile'' must be a character vector.');
      end
      profile = value;
      continue;
    end
    if ischar(value) && size(value, 1) == 1
      text = value;
    elseif islogical(value) && isscalar(value)
      % 1 and 0 serve every 0/1 setting (exact, clipCorrection).
      if value
        text = '1';
      else
        text = '0';
      end
    elseif isnumeric(value) && isreal(value) && isscalar(value)
      % Seventeen significant digits carry a double through text exactly.
      text = sprintf('%.17g', double(value));
    else
      error('kolt_denoise:badOption', 'The value of ''%s'' must be a real scalar, a logical or a character vector.', name);
    end
    names{end + 1} = name; %#ok<AGROW>
    values{end + 1} = text; %#ok<AGROW>
  end
  % An integer image holds its noise clipped to the range: undo the bias it leaves.
  if integerClass && ~any(strcmpi(names, 'clipCorrection'))
    names{end + 1} = 'clipCorrection';
    values{end + 1} = '1';
  end
end
