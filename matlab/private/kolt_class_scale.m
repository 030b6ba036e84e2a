function out = kolt_class_scale(y, kind)
%KOLT_CLASS_SCALE Doubles on the 0..1 scale back in class KIND (integers rounded and saturated).
  switch kind
    case 'double'
      out = y;
    case 'single'
      out = single(y);
    case 'uint8'
      out = uint8(round(y * 255));
    case 'uint16'
      out = uint16(round(y * 65535));
    case 'int16'
      out = int16(round(y * 65535 - 32768));
  end
end
