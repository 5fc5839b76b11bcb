{{>HEADER}}<table>
{{#ROW}}<tr id="r{{ID}}"><td class="name">{{NAME:h}}</td><td class="owner">{{OWNER:h}}</td>{{#OK}}<td class="ok">online</td>{{/OK}}{{#WARN}}<td class="warn">degraded</td>{{/WARN}}{{#FAIL}}<td class="fail">offline</td>{{/FAIL}}<td class="tags">{{#TAG}}<span>{{TAG:h}}</span>{{/TAG}}</td><td>${{PRICE}}</td></tr>
{{/ROW}}</table>
<p>Questions: support@example.com, {help}</p>
</body></html>
