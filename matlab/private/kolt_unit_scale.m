function x = kolt_unit_scale(z, kind)
%KOLT_UNIT_SCALE An image of class KIND as doubles on the 0..1 scale.
  switch kind
    case 'double'
      x = z;
    case 'single'
      x = double(z);
    case 'uint8'
      x = double(z) / 255;
    case 'uint16'
      x = double(z) / 65535;
    case 'int16'
      x = (double(z) + 32768) / 65535;
    otherwise
      error('kolt_denoise:badImage', 'Z must be of class double, single, uint8, uint16 or int16, was %s.', kind);
  end
end
